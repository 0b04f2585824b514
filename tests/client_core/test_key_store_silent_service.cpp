#include "InstallationKeyStore.h"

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

constexpr const char* InsideMark = "KAVRO_TEST_SILENT_SECRET_SERVICE";
constexpr int ShortTimeoutMs = 700;
bool sessionReady = false;

// Re-runs this test in a D-Bus session of its own, where nothing else owns the Secret Service's
// name. Returns only inside that session (true) or when no session can be had (false).
bool enterPrivateSession(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(InsideMark))
        return true;
    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (dbusRunSession.isEmpty())
        return false;
    qputenv(InsideMark, "1");
    std::vector<QByteArray> storage{dbusRunSession.toLocal8Bit(), "--",
                                    QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit()};
    for (int i = 1; i < argc; ++i)
        storage.emplace_back(argv[i]);
    std::vector<char*> arguments;
    for (QByteArray& part : storage)
        arguments.push_back(part.data());
    arguments.push_back(nullptr);
    execv(arguments.front(), arguments.data());
    std::perror("execv dbus-run-session");
    std::exit(127);
}

// Owns the Secret Service's name and holds every request without an answer until told to
// answer; from then on every request, held or new, gets an error.
class SilentSecretService : public QDBusVirtualObject {
public:
    explicit SilentSecretService(QDBusConnection bus)
        : bus(std::move(bus))
    {
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        ++received;
        if (answering)
            bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("answered late")));
        else
            held.append(message);
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    void answerFromNowOn()
    {
        answering = true;
        for (const QDBusMessage& message : std::as_const(held))
            bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("answered late")));
        held.clear();
    }

    int received = 0;

private:
    QDBusConnection bus;
    QList<QDBusMessage> held;
    bool answering = false;
};

} // namespace

class TestKeyStoreSilentService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (sessionReady)
            return;
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL("dbus-run-session is missing");
        QSKIP("no private D-Bus session (dbus-run-session)");
    }

    void unansweredRequestTimesOutAndItsLateAnswerHarmsNothing()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent"));
        QVERIFY(bus.isConnected());
        SilentSecretService service(bus);
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/"), &service, QDBusConnection::SubPath));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));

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
        QTest::qWait(2 * ShortTimeoutMs);

        // The late answers ended the old requests, so a new one is served and told apart from
        // a missing entry.
        InstallationKeyStore patient(QStringLiteral("Kavro Test Silent"), 20 * ShortTimeoutMs);
        QCOMPARE(patient.read(key), InstallationKeyStore::Result::Error);
        QVERIFY(patient.lastError() != QStringLiteral("The secure credential store did not answer"));
        QVERIFY(service.received > beforeAnswers);

        bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    }
};

int main(int argc, char** argv)
{
    sessionReady = enterPrivateSession(argc, argv);
    QCoreApplication app(argc, argv);
    TestKeyStoreSilentService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_key_store_silent_service.moc"
