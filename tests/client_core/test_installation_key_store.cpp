/*
 * Checks that the installation key survives in the desktop's Secret Service, and that a locked or
 * absent service is reported as an error and never as a missing key. The program joins a test
 * session before the application object is built, then each test works on items whose names are
 * its own. Tests share one keyring and its lock state, so those that lock it unlock it again
 * before they end. The case without any service runs in a second process started from the same
 * test.
 */
#include "InstallationKeyStore.h"
#include "KeyringPrompter.h"
#include "Prerequisite.h"
#include "SecretServiceSession.h"
#include "SessionKeyring.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QPointer>
#include <QTest>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {
// Set once by main() before the tests start and read by init().
bool sessionReady = false;

QString uniqueService(const char* purpose)
{
    // The process number keeps the items of runs at the same time apart: purpose "prompt" in
    // process 4321 gives "Kavro Test prompt 4321".
    return QStringLiteral("Kavro Test %1 %2").arg(QLatin1String(purpose)).arg(getpid());
}

// Far below the store's own limit, so that a prompt outlasts it many times over in the test.
int shortTimeoutMs()
{
    return lab::scaledMs(500);
}

// The keyring's prompter, on a connection of its own, for one test function.
struct PrompterOnBus {
    // A named connection is separate from the one of the session bus that the rest of the process
    // shares, so the prompter appears on the bus as a program of its own.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("prompter"));
    std::unique_ptr<KeyringPrompter> prompter;

    bool start()
    {
        prompter = std::make_unique<KeyringPrompter>(bus);
        QString error;
        if (!prompter->serve(&error))
            qWarning() << "prompter:" << error;
        return error.isEmpty();
    }

    // The prompter works on the connection, so it goes first. Closing the connection by name lets
    // the next data row open a new one; connectToBus() would otherwise hand back the existing
    // connection.
    ~PrompterOnBus()
    {
        prompter.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("prompter"));
    }
};
} // namespace

class TestInstallationKeyStore : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function and each data row. The child process has no session but must
    // pass, as the test of the missing store does its work there.
    void init()
    {
        KAVRO_REQUIRE(sessionReady || lab::withoutSecretService(), "no Secret Service for the test (dbus-run-session, gnome-keyring-daemon)");
    }

    void writtenKeyIsReadBack()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        InstallationKeyStore store(uniqueService("roundtrip"));
        // The stale text shows that a read which finds nothing empties the output instead of
        // leaving the caller's old value.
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
        // No prompter is started in this test, so nobody can answer an unlock request and the read
        // has to end in an error.
        InstallationKeyStore store(uniqueService("locked"));
        const QString written = QString::fromLatin1(QByteArray(32, '\x3c').toBase64());
        QCOMPARE(store.write(written), InstallationKeyStore::Result::Ok);
        QVERIFY(keyring::lock());
        QString key = QStringLiteral("stale");
        // Locked away, the key and an item never written read alike: neither is known missing.
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Error);
        QVERIFY(key.isEmpty());
        QCOMPARE(store.lastError(), QStringLiteral("The secure credential store is locked"));
        // The same unwritten name gives Error while locked and NotFound after the unlock below. A
        // caller that took the first for the second would replace a key that still exists.
        QCOMPARE(InstallationKeyStore(uniqueService("never written")).read(key), InstallationKeyStore::Result::Error);
        QVERIFY(keyring::unlock());
        QTRY_VERIFY(!keyring::isLocked());
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Ok);
        QCOMPARE(key, written);
        QCOMPARE(InstallationKeyStore(uniqueService("never written")).read(key), InstallationKeyStore::Result::NotFound);
    }

    // The unlock prompt is on screen far longer than the store's time limit: the read waits for
    // the user's answer, whatever it is, or until another program unlocks the store.
    void unlockPromptIsWaitedFor_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("keyRead");
        QTest::newRow("types the password") << QStringLiteral("answer") << true;
        QTest::newRow("cancels") << QStringLiteral("cancel") << false;
        QTest::newRow("unlocks elsewhere") << QStringLiteral("elsewhere") << true;
    }

    void unlockPromptIsWaitedFor()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        QFETCH(QString, user);
        QFETCH(bool, keyRead);
        const auto result = keyRead ? InstallationKeyStore::Result::Ok : InstallationKeyStore::Result::Error;
        PrompterOnBus prompter;
        QVERIFY(prompter.start());
        // The item can only be prepared in an open keyring, and a row that stopped early may have
        // left it locked.
        QVERIFY(!keyring::isLocked() || keyring::unlock());
        InstallationKeyStore store(uniqueService("prompt"), shortTimeoutMs());
        const QString written = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());
        QCOMPARE(store.write(written), InstallationKeyStore::Result::Ok);
        QVERIFY(keyring::lock());
        int prompted = 0;
        store.setPromptShown([&prompted] { ++prompted; });

        QObject context;
        // Stays empty until the callback runs, which tells "no answer yet" from an answer of
        // Error.
        std::optional<InstallationKeyStore::Result> answered;
        QString key;
        store.readAsync(&context, [&](InstallationKeyStore::Result read, const QString& readKey) {
            answered = read;
            key = readKey;
        });
        // The read only makes progress while the event loop runs, which this macro and the waits
        // below take care of.
        QTRY_VERIFY_WITH_TIMEOUT(prompter.prompter->isPrompting(), lab::scaledMs(10000));
        QCOMPARE(prompted, 1);
        // Many times the store's time limit with the prompt up: still waiting for the user.
        QTest::qWait(4 * shortTimeoutMs());
        // At a time scale of one, the limit is 500 ms and the wait above 2000 ms, so a limit that
        // also covered the prompt would have ended the read by now.
        QVERIFY(!answered);
        QVERIFY(prompter.prompter->isPrompting());

        if (user == QLatin1String("answer"))
            QVERIFY(prompter.prompter->answer(keyring::Password));
        else if (user == QLatin1String("cancel"))
            QVERIFY(prompter.prompter->cancel());
        else
            QVERIFY(keyring::unlock());
        QTRY_VERIFY_WITH_TIMEOUT(answered.has_value(), lab::scaledMs(10000));
        QVERIFY2(*answered == result, qPrintable(store.lastError()));
        if (result == InstallationKeyStore::Result::Ok) {
            QCOMPARE(key, written);
            QVERIFY(!keyring::isLocked());
            QCOMPARE(store.lastFailure(), InstallationKeyStore::Failure::None);
        } else {
            QVERIFY(key.isEmpty());
            QCOMPARE(store.lastFailure(), InstallationKeyStore::Failure::Locked);
            QCOMPARE(store.lastError(), QStringLiteral("The secure credential store is locked"));
        }
        // One prompt for the one read; unlocked elsewhere, it stays up until the user closes it.
        if (user == QLatin1String("elsewhere"))
            QVERIFY(prompter.prompter->cancel());
        // For the first two rows the answer closes the prompt by itself; the third needs the
        // cancel above, which no longer affects the read that has already succeeded.
        QTRY_VERIFY(!prompter.prompter->isPrompting());
        QCOMPARE(prompter.prompter->prompts(), 1);
        // After the cancelled row the keyring is still locked, and the next tests expect it open.
        QVERIFY(!keyring::isLocked() || keyring::unlock());
    }

    // A store locked at the read is noticed once another program unlocks it.
    void laterUnlockIsNoticed()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        InstallationKeyStore store(uniqueService("later"), shortTimeoutMs());
        QVERIFY(keyring::isLocked() || keyring::lock());
        QObject context;
        int unlocked = 0;
        // QPointer turns null when the watch is destroyed, so a watch that ended early would not
        // leave a dangling pointer to delete below.
        QPointer<QObject> watch = store.watchUnlock(&context, [&unlocked] { ++unlocked; });
        QVERIFY(watch);
        QTest::qWait(shortTimeoutMs());
        QCOMPARE(unlocked, 0);
        QVERIFY(keyring::unlock());
        // More than one notice for a single unlock is accepted, hence the comparison with zero and
        // the count taken again after the deletion.
        QTRY_VERIFY_WITH_TIMEOUT(unlocked > 0, lab::scaledMs(10000));
        // Deleting the watch ends it.
        delete watch.data();
        const int seen = unlocked;
        QVERIFY(keyring::lock());
        QVERIFY(keyring::unlock());
        // Gives a notice that is still on its way time to arrive; without the wait the count could
        // match too early.
        QTest::qWait(shortTimeoutMs());
        QCOMPARE(unlocked, seen);
    }

    // One function plays two parts. The ordinary run starts a child process for this function
    // alone and expects exit code 0; the child, which has no service, takes the first branch and
    // makes the real checks.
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
    // The exit code is how the child process reports to the test that started it, so a failure
    // must come out as something other than 0.
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_installation_key_store.moc"
