#include "Prerequisite.h"
#include "InstallationKeyStore.h"
#include "SilentSecretService.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ShortTimeoutMs = 700;
bool sessionReady = false;

} // namespace

class TestKeyStoreSilentService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(sessionReady, "a private D-Bus session (dbus-run-session)");
    }

    void unansweredRequestTimesOutAndItsLateAnswerHarmsNothing()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
        QVERIFY(bus.isConnected());
        silent_secrets::SilentSecretService service(bus);
        QVERIFY(service.serve());

        InstallationKeyStore store(QStringLiteral("Kavro Test Silent"), ShortTimeoutMs);
        QString key = QStringLiteral("stale");
        QCOMPARE(store.read(key), InstallationKeyStore::Result::Error);
        QVERIFY(key.isEmpty());
        QCOMPARE(store.lastError(), QStringLiteral("The secure credential store did not answer"));
        QVERIFY2(service.received > 0, "the request never reached the test's Secret Service");
        // Queued behind the unanswered read, the write times out as well.
        QCOMPARE(store.write(QStringLiteral("a2V5")), InstallationKeyStore::Result::Error);

        // The store wakes up: its answers reach requests whose callers gave up long ago.
        const int beforeAnswers = service.received;
        service.answerFromNowOn();

        // The late answers end the old requests, so a new one is served within its bound and
        // told apart from a missing entry.
        InstallationKeyStore patient(QStringLiteral("Kavro Test Silent"), 20 * ShortTimeoutMs);
        QCOMPARE(patient.read(key), InstallationKeyStore::Result::Error);
        QVERIFY(patient.lastError() != QStringLiteral("The secure credential store did not answer"));
        QVERIFY(service.received > beforeAnswers);
    }
};

int main(int argc, char** argv)
{
    sessionReady = silent_secrets::enterPrivateSession(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyStoreSilentService test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_key_store_silent_service.moc"
