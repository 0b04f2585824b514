#include "InstallationKeyStore.h"
#include "Prerequisite.h"
#include "SecretServiceSession.h"
#include "SessionKeyring.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <unistd.h>

namespace {
bool sessionReady = false;

QString uniqueService(const char* purpose)
{
    return QStringLiteral("Kavro Test %1 %2").arg(QLatin1String(purpose)).arg(getpid());
}
} // namespace

class TestInstallationKeyStore : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        KAVRO_REQUIRE(sessionReady || lab::withoutSecretService(), "no Secret Service for the test (dbus-run-session, gnome-keyring-daemon)");
    }

    void writtenKeyIsReadBack()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        InstallationKeyStore store(uniqueService("roundtrip"));
        QString key = QStringLiteral("stale");
        QCOMPARE(store.read(key), InstallationKeyStore::Result::NotFound);
        QVERIFY(key.isEmpty());
        const QString written = QString::fromLatin1(QByteArray(32, '\x7f').toBase64());
        QCOMPARE(store.write(written), InstallationKeyStore::Result::Ok);
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Ok);
        QCOMPARE(key, written);
        // Another service name is another item.
        QCOMPARE(InstallationKeyStore(uniqueService("other")).read(key), InstallationKeyStore::Result::NotFound);
    }

    void lockedStoreIsAnErrorNotAnEmptyStore()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        InstallationKeyStore store(uniqueService("locked"));
        const QString written = QString::fromLatin1(QByteArray(32, '\x3c').toBase64());
        QCOMPARE(store.write(written), InstallationKeyStore::Result::Ok);
        QVERIFY(keyring::lock());
        QString key = QStringLiteral("stale");
        // Locked away, the key and an item never written read alike: neither is known missing.
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Error);
        QVERIFY(key.isEmpty());
        QCOMPARE(store.lastError(), QStringLiteral("The secure credential store is locked"));
        QCOMPARE(InstallationKeyStore(uniqueService("never written")).read(key), InstallationKeyStore::Result::Error);
        QVERIFY(keyring::unlock());
        QTRY_VERIFY(!keyring::isLocked());
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Ok);
        QCOMPARE(key, written);
        QCOMPARE(InstallationKeyStore(uniqueService("never written")).read(key), InstallationKeyStore::Result::NotFound);
    }

    void missingStoreIsAnErrorNotAnEmptyStore()
    {
        if (lab::withoutSecretService()) {
            InstallationKeyStore store(uniqueService("missing"));
            QString key;
            QCOMPARE(store.read(key), InstallationKeyStore::Result::Error);
            QCOMPARE(store.write(QStringLiteral("a2V5")), InstallationKeyStore::Result::Error);
            QVERIFY(!store.lastError().isEmpty());
            return;
        }
        QCOMPARE(lab::runWithoutSecretService(QStringLiteral("missingStoreIsAnErrorNotAnEmptyStore")), 0);
        // Nothing was written in the clear instead.
        QVERIFY(QDir(QDir::homePath()).entryList({QStringLiteral("*.ini"), QStringLiteral("*.conf")}).isEmpty());
    }
};

int main(int argc, char** argv)
{
    sessionReady = lab::enterSecretServiceSession(argc, argv);
    QCoreApplication app(argc, argv);
    TestInstallationKeyStore test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_installation_key_store.moc"
