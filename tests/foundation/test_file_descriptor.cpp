/*
 * Checks that a descriptor has one owner, which closes it on destruction or on close() and gives
 * it up when moved from. The tests open /dev/null and ask the system about the raw number through
 * isOpen(), so the result does not rest on what the owner reports about itself.
 */
#include "FileDescriptor.h"

#include <QtTest>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// F_GETFD only reads the descriptor's flags: it fails for a closed number and changes nothing on
// an open one.
bool isOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

} // namespace

class TestFileDescriptor : public QObject {
    Q_OBJECT
private slots:
    void emptyDescriptorThrowsOnUse()
    {
        FileDescriptor none;
        QVERIFY(!none.isValid());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, none.get());
        try {
            none.get();
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("FileDescriptor cannot have the value -1."));
        }
        none.close(); // nothing to close, nothing happens
    }

    void destructorAndCloseReleaseTheDescriptor()
    {
        const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(raw >= 0);
        {
            FileDescriptor owner(raw);
            QCOMPARE(owner.get(), raw);
        }
        // This has to come before the next open(), which may be given the same number again.
        QVERIFY(!isOpen(raw));

        const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        FileDescriptor owner(second);
        owner.close();
        QVERIFY(!isOpen(second));
        QVERIFY(!owner.isValid());
    }

    void moveKeepsExactlyOneOwner()
    {
        const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        FileDescriptor first(raw);
        FileDescriptor second(std::move(first));
        // A moved-from owner that still held the number would close it a second time when
        // destroyed.
        QVERIFY(!first.isValid());
        QCOMPARE(second.get(), raw);
        FileDescriptor third;
        third = std::move(second);
        QCOMPARE(third.get(), raw);
        QVERIFY(isOpen(raw));
    }
};

QTEST_GUILESS_MAIN(TestFileDescriptor)
#include "test_file_descriptor.moc"
