// The origin signature check of update packages against real gpgv, with packages signed by the
// packaging's own script and keyrings laid out as an administrator (or an attacker) might.
#include "DebPackage.h"
#include "NetnsPair.h"
#include "PackageSignature.h"
#include "Prerequisite.h"
#include "SigningKey.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unreadable file gives an empty array, the same as an empty file. verify() turns down an empty
// package, so a reordered, opaque or trailing archive that could not be read fails its row instead
// of counting as a refusal.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The result is true only when every byte was accepted. Empty bytes count as success, 0 written of
// 0, and still create the file, which is how the empty keyring is made. The file is closed on
// return, so the check can open it straight away.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// How the trusted keyring is laid out for a case.
enum class Keyring { Safe, GroupWritable, FolderOtherWritable, OwnedByNobody, SymbolicLink, Missing, Empty };

} // namespace

// The two keys and the unsigned package are made once in initTestCase(). verify_data() derives
// every package from them, and verify() runs once for each row in a folder of its own, so no row
// sees the keyring or the leftovers of another.
class TestPackageSignature : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Both keys keep their homes below m_dir. They are declared after it and so are destroyed
    // before the folder is removed.
    std::unique_ptr<lab::SigningKey> m_trusted;
    std::unique_ptr<lab::SigningKey> m_unknown;
    QByteArray m_unsigned;

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // Root is needed twice: files created here must belong to root to pass as a proper
        // keyring, and one case gives its keyring away with chown.
        KAVRO_REQUIRE(::geteuid() == 0, "root, to lay out root-owned keyrings");
        KAVRO_REQUIRE(lab::hasProgram("gpg") && QFile::exists("/usr/bin/gpgv"), "gpg and gpgv (scripts/setup.sh)");
        QVERIFY(m_dir.isValid());
        m_trusted = std::make_unique<lab::SigningKey>(path("trusted-home"));
        m_unknown = std::make_unique<lab::SigningKey>(path("unknown-home"), "Someone else");
        QVERIFY2(m_trusted->isValid() && m_unknown->isValid(), m_trusted->error() + m_unknown->error());
        m_unsigned = lab::buildAgentUpdatePackage(path("build"), 5000);
        QVERIFY(!m_unsigned.isEmpty());
    }

    // The rows vary one side at a time: the package rows all use a sound keyring, and the keyring
    // rows all use the well-signed package, so a refusal can be traced to a single cause.
    void verify_data()
    {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<Keyring>("keyring");
        QTest::addColumn<QString>("problem"); // empty: accepted; else a pattern of the refusal

        // The file name matters as well as the returned bytes: the shell commands below copy
        // good.deb from the build folder.
        const QByteArray good = m_trusted->signedCopy(m_unsigned, path("build"), "good.deb");
        const QByteArray foreign = m_unknown->signedCopy(m_unsigned, path("build"), "foreign.deb");
        QVERIFY(!good.isEmpty() && !foreign.isEmpty());
        // One byte of the data member changed after signing (the member just before the signature).
        QByteArray tampered = good;
        // The last match is the name at the start of the signature's ar header, so ten bytes
        // before it lies in the preceding member. With the header at 6000, byte 5990 changes.
        // Flipping one bit always alters the byte but keeps the length, so the archive still
        // parses and only the signature can fail. The bound also catches -1, for no match.
        const qsizetype signatureHeader = tampered.lastIndexOf("_gpgorigin");
        QVERIFY(signatureHeader > 100);
        tampered[signatureHeader - 10] = char(tampered.at(signatureHeader - 10) ^ 0x01);
        // The same members signed, but in another order than the one the signature covers.
        QVERIFY(lab::run("sh", {"-c", "cd '" + path("build") + "' && cp good.deb reordered.deb && ar d reordered.deb _gpgorigin"
                                      " && { ar p good.deb data.tar.xz; ar p good.deb control.tar.xz; ar p good.deb debian-binary; }"
                                      " | gpg --batch --quiet --homedir '" + m_trusted->home() + "' --detach-sign -o _gpgorigin"
                                      " && ar qD reordered.deb _gpgorigin && rm _gpgorigin"}));
        // A signed message that carries data of its own instead of a detached signature.
        QVERIFY(lab::run("sh", {"-c", "cd '" + path("build") + "' && cp good.deb opaque.deb && ar d opaque.deb _gpgorigin"
                                      " && echo other | gpg --batch --quiet --homedir '" + m_trusted->home() + "' --sign -o _gpgorigin"
                                      " && ar qD opaque.deb _gpgorigin && rm _gpgorigin"}));
        // Anything after the signature could be read by some other tool.
        QVERIFY(lab::run("sh", {"-c", "cd '" + path("build") + "' && cp good.deb trailing.deb && echo x > _extra"
                                      " && ar qD trailing.deb _extra && rm _extra"}));

        // The signed bytes unchanged, but a member name that only a lax reader takes for control.tar.
        QByteArray oddName = good;
        // An ar header starts with a name field of 16 bytes. The replacement is 11 characters, a
        // line feed and 4 blanks, also 16, so the size field and all later offsets stay where they
        // were.
        const qsizetype controlHeader = oddName.indexOf("control.tar.xz");
        QVERIFY(controlHeader > 0);
        oddName.replace(controlHeader, 16, QByteArray("control.tar\n    "));

        QTest::newRow("signed by the trusted key") << good << Keyring::Safe << QString();
        QTest::newRow("member name with a line feed") << oddName << Keyring::Safe << "members are not debian-binary";
        QTest::newRow("unsigned") << m_unsigned << Keyring::Safe << "carries no origin signature";
        // The dot does not match a line feed here, so the refusal and gpgv's own reason must stand
        // on one line of the message.
        QTest::newRow("signed by an unknown key") << foreign << Keyring::Safe << "gpgv refused.*[Nn]o public key";
        QTest::newRow("data member changed after signing") << tampered << Keyring::Safe << "gpgv refused.*BAD signature";
        QTest::newRow("members signed in another order") << readFile(path("build/reordered.deb")) << Keyring::Safe << "gpgv refused";
        QTest::newRow("signature with data of its own") << readFile(path("build/opaque.deb")) << Keyring::Safe << "gpgv refused";
        QTest::newRow("member after the signature") << readFile(path("build/trailing.deb")) << Keyring::Safe << "members after";
        QTest::newRow("not an archive") << QByteArray("#!/bin/sh\nid\n") << Keyring::Safe << "not an ar archive";
        // The signature is the last member, so the cut leaves it 20 bytes shorter than its header
        // announces.
        QTest::newRow("truncated") << good.left(good.size() - 20) << Keyring::Safe << "truncated";

        QTest::newRow("group-writable keyring") << good << Keyring::GroupWritable << "not a regular file that only root may write";
        QTest::newRow("keyring folder writable by others") << good << Keyring::FolderOtherWritable << "folder .* may be written";
        QTest::newRow("keyring owned by nobody") << good << Keyring::OwnedByNobody << "not a regular file that only root may write";
        QTest::newRow("keyring is a symbolic link") << good << Keyring::SymbolicLink << "cannot be opened";
        QTest::newRow("no keyring") << good << Keyring::Missing << "cannot be opened";
        QTest::newRow("empty keyring (unsigned build)") << good << Keyring::Empty << "holds no key";
    }

    void verify()
    {
        QFETCH(QByteArray, package);
        QFETCH(Keyring, keyring);
        QFETCH(QString, problem);
        // A package that could not be built would be refused too, and the row would then prove
        // nothing.
        QVERIFY(!package.isEmpty());

        // A fresh case folder: the package beside its check's home, the keyring in a folder of its own.
        QTemporaryDir caseDir(path("case-XXXXXX"));
        const QString keys = caseDir.filePath("keys");
        QVERIFY(QDir().mkdir(keys));
        // The mode is set to 0755 explicitly because mkdir is subject to the umask. Only the case
        // that loosens the folder later may fail on it.
        QVERIFY(QFile::setPermissions(keys, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        const QString keyringPath = keys + "/update-keyring.gpg";
        // This step decides what lies at the keyring's path. The default branch serves the sound
        // case and the three with a wrong mode or owner, which start from a valid keyring and are
        // altered afterwards.
        switch (keyring) {
        case Keyring::Empty:
            QVERIFY(writeFile(keyringPath, {}));
            break;
        case Keyring::Missing:
            break;
        case Keyring::SymbolicLink:
            QVERIFY(m_trusted->exportKeyring(keys + "/real.gpg"));
            // The link leads to a valid keyring, so the refusal can only come from the link
            // itself.
            QVERIFY(QFile::link(keys + "/real.gpg", keyringPath));
            break;
        default:
            QVERIFY(m_trusted->exportKeyring(keyringPath));
        }
        if (keyring == Keyring::GroupWritable)
            QVERIFY(::chmod(QFile::encodeName(keyringPath).constData(), 0664) == 0);
        // 0757 differs from the sound 0755 only in the write bit for others; the keyring inside is
        // left as exported.
        if (keyring == Keyring::FolderOtherWritable)
            QVERIFY(::chmod(QFile::encodeName(keys).constData(), 0757) == 0);
        if (keyring == Keyring::OwnedByNobody)
            QVERIFY(::chown(QFile::encodeName(keyringPath).constData(), 65534, 65534) == 0);

        const QString packagePath = caseDir.filePath("agent-Ab12Cd.deb");
        QVERIFY(writeFile(packagePath, package));
        QString found;
        const bool accepted = PackageSignature::verify(packagePath, keyringPath, &found);
        if (problem.isEmpty()) {
            QVERIFY2(accepted, qPrintable(found));
        } else {
            QVERIFY2(!accepted, "the package must be refused");
            // The reason is checked as well as the refusal, since a package turned down for an
            // unrelated cause would otherwise pass. The pattern may match anywhere in the message.
            QVERIFY2(QRegularExpression(problem).match(found).hasMatch(), qPrintable(found));
        }
        // The check's private home goes with it; the package stays for its caller.
        QCOMPARE(QDir(caseDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"agent-Ab12Cd.deb", "keys"}));
    }
};

KAVRO_TEST_GUILESS_MAIN(TestPackageSignature)
#include "test_package_signature.moc"
