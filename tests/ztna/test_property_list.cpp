// Property lists in both formats, read as the macOS settings store reads them.
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestPropertyList : public QObject {
    Q_OBJECT

private:
    // Holds the files the tests write. The lists from the fixtures folder are read in place.
    QTemporaryDir dir;

    // Returns the full path for the reader. A failed write ends the program, because most tests
    // here expect the default value and would pass on a file that was never written.
    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // A binary list whose objects are given as bytes; object 0 is the top one, references and
    // offsets are one byte wide.
    static QByteArray binaryList(const QList<QByteArray>& objects)
    {
        // The parts follow in the order header, objects, offset table, trailer. Each offset is
        // taken just before its object is appended, so the first is 8, the header's length. For
        // the three objects of {"k": "v"} the offsets are 8, 11 and 13, and the table starts at
        // 15.
        QByteArray data = "bplist00";
        QByteArray offsets;
        for (const QByteArray& object : objects) {
            offsets.append(char(data.size()));
            data.append(object);
        }
        const int offsetTable = data.size();
        data.append(offsets);
        QByteArray trailer(32, '\0');
        // Bytes 6 and 7 are the widths of offsets and references. Bytes 15 and 31 are the lowest
        // bytes of the object count and the table position, so objects and header together must
        // stay below 256 bytes. The index of the top object stays 0.
        trailer[6] = 1;
        trailer[7] = 1;
        trailer[15] = char(objects.size());
        trailer[31] = char(offsetTable);
        return data + trailer;
    }

    // Fills the bytes from the last to the first, so 258 in four bytes becomes 00 00 01 02. Higher
    // bytes that do not fit are dropped.
    static QByteArray bigEndian(quint64 value, int size)
    {
        QByteArray bytes(size, '\0');
        for (int i = size - 1; i >= 0; --i, value >>= 8)
            bytes[i] = char(value & 0xFF);
        return bytes;
    }

    // {"k": [text, text, ...]} with one text object of `textSize` bytes referenced `references`
    // times; offsets and references are four bytes wide.
    static QByteArray sharedTextList(qsizetype textSize, quint32 references)
    {
        QList<QByteArray> objects;
        // Object 0 is a dictionary with one pair: its key is object 1 and its value is object 2.
        objects << QByteArray("\xD1", 1) + bigEndian(1, 4) + bigEndian(2, 4);
        objects << QByteArray("\x51k", 2);
        // The marker says that the element count follows as a four-byte integer, because the count
        // can be far above what fits into the marker itself.
        QByteArray array = QByteArray("\xAF\x12", 2) + bigEndian(references, 4);
        // Every element points to object 3, so another reference adds four bytes to the file but a
        // whole text to the result.
        for (quint32 i = 0; i < references; ++i)
            array += bigEndian(3, 4);
        objects << array;
        objects << QByteArray("\x5F\x12", 2) + bigEndian(quint64(textSize), 4) + QByteArray(textSize, 'a');
        QByteArray data = "bplist00";
        QByteArray offsets;
        for (const QByteArray& object : objects) {
            // The offset table lies behind a text of about 4 MiB, so positions need more than one
            // byte here.
            offsets += bigEndian(quint64(data.size()), 4);
            data += object;
        }
        const quint64 offsetTable = quint64(data.size());
        // Six zero bytes, two width bytes and three numbers of eight bytes make up the 32 bytes of
        // the trailer.
        QByteArray trailer(6, '\0');
        trailer += char(4);
        trailer += char(4);
        trailer += bigEndian(quint64(objects.size()), 8) + bigEndian(0, 8) + bigEndian(offsetTable, 8);
        return data + offsets + trailer;
    }

private slots:
    // A text shared by many references would be copied for each: a 4 MiB file must not cost
    // many times its size, while the same file with one reference reads as usual.
    void sharedObjectsAreBoundByTheFileSize_data()
    {
        // Three references are still accepted. Forty would turn a file of about 4 MiB into some
        // 168 million bytes of text, and the list is refused.
        QTest::addColumn<quint32>("references");
        QTest::addColumn<bool>("readable");
        QTest::newRow("one reference") << quint32(1) << true;
        QTest::newRow("three references") << quint32(3) << true;
        QTest::newRow("forty references") << quint32(40) << false;
        QTest::newRow("a thousand references") << quint32(1000) << false;
    }

    void sharedObjectsAreBoundByTheFileSize()
    {
        QFETCH(quint32, references);
        QFETCH(bool, readable);
        // The 4096 bytes held back keep the file below 4 MiB in every row. With a thousand
        // references, everything except the text takes 4079 bytes.
        const QByteArray content = sharedTextList(4 * 1024 * 1024 - 4096, references);
        const QString path = writeFile(QStringLiteral("shared.plist"), content);
        const QVariant value = platform::readPropertyListValue(path, QStringLiteral("k"), 5);
        if (!readable) {
            // A refused list gives the default as a whole, not a shortened array.
            QCOMPARE(value, QVariant(5));
            return;
        }
        const QVariantList list = value.toList();
        QCOMPARE(list.size(), qsizetype(references));
        QCOMPARE(list.first().toString().size(), 4 * 1024 * 1024 - 4096);
    }

    // Both fixtures must hold the same entries, since one set of expected values serves the two
    // formats.
    void readsEveryValueKind_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("xml") << QStringLiteral("Info-xml.plist");
        QTest::newRow("binary") << QStringLiteral("Info-binary.plist");
    }

    void readsEveryValueKind()
    {
        QFETCH(QString, file);
        const QString path = QStringLiteral(KAVRO_TEST_DIR "/fixtures/") + file;
        // The default is a text no fixture entry is expected to hold, so a failed read shows up in
        // the comparison.
        const auto read = [&](const char* key) { return platform::readPropertyListValue(path, QLatin1String(key), QStringLiteral("default")); };

        QCOMPARE(read("CFBundleDisplayName"), QVariant(QStringLiteral("Dr.Web для macOS")));
        QCOMPARE(read("CFBundleVersion"), QVariant(QStringLiteral("11.1.4")));
        // Numbers are compared after conversion, which leaves open the type in which the reader
        // stores them.
        QCOMPARE(read("Count").toLongLong(), 42);
        QCOMPARE(read("Negative").toLongLong(), -7);
        QCOMPARE(read("Ratio").toDouble(), 1.5);
        QCOMPARE(read("Enabled"), QVariant(true));
        QCOMPARE(read("Items").toList().size(), 2);
        QCOMPARE(read("Items").toList().at(0), QVariant(QStringLiteral("a")));
        QCOMPARE(read("Items").toList().at(1).toLongLong(), 7);
        QCOMPARE(read("Nested").toMap().value(QStringLiteral("k")), QVariant(QStringLiteral("v")));
        QCOMPARE(read("Blob").toByteArray(), QByteArray("\x00\x01\xff", 3));
        // The expected time is in UTC, so the result does not depend on the time zone of the
        // machine.
        QCOMPARE(read("When").toDateTime(), QDateTime(QDate(2024, 3, 1), QTime(12, 30), Qt::UTC));
        QCOMPARE(read("Missing"), QVariant(QStringLiteral("default")));
    }

    // Every row is read with key k and default 5. Damage in one place must discard the whole list,
    // even if the entry for k was already complete.
    void unreadableListsGiveTheDefault_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray xmlHead = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("not a list") << QByteArray("key=value\n");
        QTest::newRow("xml top is an array") << xmlHead + "<array><string>k</string></array></plist>";
        // The pair is complete when the text ends, yet it must not be returned from an unfinished
        // list.
        QTest::newRow("xml cut short") << xmlHead + "<dict><key>k</key><string>v</string>";
        QTest::newRow("xml value without key") << xmlHead + "<dict><string>v</string></dict></plist>";
        QTest::newRow("xml bad integer") << xmlHead + "<dict><key>k</key><integer>x1</integer></dict></plist>";
        QTest::newRow("xml unknown element") << xmlHead + "<dict><key>k</key><thing>v</thing></dict></plist>";
        QTest::newRow("binary header only") << QByteArray("bplist00");
        QByteArray tableOutside = binaryList({QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2), QByteArray("\x51v", 2)});
        // Starts from a valid list of 50 bytes and changes only the position of the offset table,
        // to 127, which is past the end.
        tableOutside[tableOutside.size() - 1] = char(0x7f);
        QTest::newRow("binary offset table outside") << tableOutside;
        // The value refers to object 9 while the list has only objects 0 and 1.
        QTest::newRow("binary reference past the objects")
            << binaryList({QByteArray("\xD1\x01\x09", 3), QByteArray("\x51k", 2)});
        QTest::newRow("binary string longer than the file")
            << binaryList({QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2), QByteArray("\x5Fv", 2)});
        // A container that holds itself.
        QTest::newRow("binary cycle")
            << binaryList({QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2), QByteArray("\xA1\x02", 2)});
        // Forty levels of arrays that each hold the next one twice: 2^40 values if expanded.
        QList<QByteArray> bomb = {QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2)};
        // The level is also the index of the array being added, so each one refers to the object
        // that comes next. The last array has index 41 and points to 42.
        for (int level = 2; level < 42; ++level)
            bomb.append(QByteArray("\xA2") + char(level + 1) + char(level + 1));
        // Object 42, a plain integer, ends the chain. It must directly follow the loop, or the
        // last array would point to nothing.
        bomb.append(QByteArray("\x10\x00", 2));
        QTest::newRow("binary shared-object bomb") << binaryList(bomb);
    }

    void unreadableListsGiveTheDefault()
    {
        QFETCH(QByteArray, content);
        const QString path = writeFile(QStringLiteral("broken.plist"), content);
        QCOMPARE(platform::readPropertyListValue(path, QStringLiteral("k"), 5), QVariant(5));
    }

    void handBuiltBinaryListIsRead()
    {
        // Checks the test's own builder, so that the failures above fail for the stated reason.
        const QString path = writeFile(QStringLiteral("small.plist"),
            binaryList({QByteArray("\xD1\x01\x02", 3), QByteArray("\x51k", 2), QByteArray("\x51v", 2)}));
        QCOMPARE(platform::readPropertyListValue(path, QStringLiteral("k"), 5), QVariant(QStringLiteral("v")));
    }

    // A file that does not exist is treated like one that cannot be read.
    void missingFileGivesTheDefault()
    {
        QCOMPARE(platform::readPropertyListValue(dir.filePath(QStringLiteral("absent.plist")), QStringLiteral("k"), 5), QVariant(5));
    }
};

QTEST_GUILESS_MAIN(TestPropertyList)
#include "test_property_list.moc"
