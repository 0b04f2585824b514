#include "ClientTestEnvironment.h"
#include "ServiceProcess.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString ServiceProgram = QStringLiteral(KAVRO_BIN_DIR "/agent-service");

// The real client program, run from a copy of its own: the single-instance lock is taken on the
// executable, so each copy is an installation of its own and tests can run side by side.
class ClientProgram {
public:
    explicit ClientProgram(const ClientTestEnvironment& environment)
    {
        path = folder.filePath(QStringLiteral("KavroClient"));
        QFile::copy(QStringLiteral(KAVRO_BIN_DIR "/KavroClient"), path);
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        variables.insert(QStringLiteral("XDG_CONFIG_HOME"), environment.path(QStringLiteral("config")));
        processEnvironment = variables;
    }

    QString program() const { return path; }

    std::unique_ptr<QProcess> start(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(processEnvironment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(path, arguments);
        process->waitForStarted(lab::scaledMs(30000));
        return process;
    }

    // Runs the program to its end and gives its output; false when it did not end in time.
    bool run(const QStringList& arguments, int& exitCode, QByteArray& output, int timeoutMs = 15000)
    {
        auto process = start(arguments);
        const bool finished = process->waitForFinished(lab::scaledMs(timeoutMs));
        if (!finished) {
            process->kill();
            process->waitForFinished(lab::scaledMs(30000));
        }
        exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        output = process->readAll();
        return finished;
    }

private:
    QTemporaryDir folder;
    QString path;
    QProcessEnvironment processEnvironment;
};

bool waitForOutput(QProcess& process, QByteArray& collected, const QByteArray& text, int timeoutMs = 10000)
{
    return QTest::qWaitFor(
        [&] {
            collected += process.readAll();
            return collected.contains(text);
        },
        lab::scaledMs(timeoutMs));
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(lab::scaledMs(5000))) {
        process.kill();
        process.waitForFinished(lab::scaledMs(30000));
    }
}

} // namespace

// The client program as a whole: one instance per user, how the service's word ends it, and
// the administrator runs against the real service.
class TestClientStartup : public QObject {
    Q_OBJECT
public:
    explicit TestClientStartup(const ClientTestEnvironment& environment) : environment(environment) {}

private:
    const ClientTestEnvironment& environment;

    static bool clientRunningSetting()
    {
        return QSettings(QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"))
            .value(QStringLiteral("client_running"))
            .toBool();
    }

    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString file = environment.path(name);
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(content);
        return file;
    }

private slots:
    void secondStartHandsOver_data()
    {
        QTest::addColumn<QStringList>("secondArguments");
        QTest::newRow("plain start") << QStringList{};
        // An administrator run while a client runs only hands over; its request is never sent.
        QTest::newRow("administrator run") << QStringList{QStringLiteral("--print-json-config"), QStringLiteral("1")};
    }

    void secondStartHandsOver()
    {
        QFETCH(QStringList, secondArguments);
        lab::FakeService service;
        QVERIFY(service.listen());
        ClientProgram client(environment);
        auto first = client.start({QStringLiteral("--debug")});
        QByteArray firstLog;
        QVERIFY(service.waitForClient(10000));
        QVERIFY(waitForMessageType(service, 9, 10000));

        int exitCode = 0;
        QByteArray output;
        QVERIFY(client.run(secondArguments, exitCode, output, 40000));
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("Error getting lockfile descriptor: Resource temporarily unavailable\n"), output);
        QVERIFY2(waitForOutput(*first, firstLog, "kavroApp: onShowRequest"), firstLog);
        QVERIFY(!waitForMessageType(service, 10, 300));
        QCOMPARE(first->state(), QProcess::Running);
        stopProcess(*first);
    }

    // A lock holder that never listens for the hand-over: the start still ends with status 1.
    void lockHeldWithoutHandOverServer()
    {
        ClientProgram client(environment);
        const int holder = ::open(QFile::encodeName(client.program()).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(flock(holder, LOCK_EX | LOCK_NB), 0);
        int exitCode = 0;
        QByteArray output;
        const bool finished = client.run({}, exitCode, output);
        ::close(holder);
        QVERIFY(finished);
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("Error getting lockfile descriptor: Resource temporarily unavailable\n"), output);
    }

    void endsByServiceWord_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QByteArray>("logged");
        // The terminal mode ends the process at once, without the orderly tear-down.
        QTest::addColumn<bool>("stillMarkedRunning");
        QTest::newRow("terminal mode")
            << QJsonObject{{"message_type", 13}, {"message", QJsonObject{{"terminal_data", QJsonObject{}}}}}
            << QByteArray("Service in terminal mode. Closing UI") << true;
        QTest::newRow("version refused") << QJsonObject{{"message_type", 3}, {"client_command", QJsonArray{}}}
                                         << QByteArray("Closing GUI appliction by command from the service") << false;
        QTest::newRow("another client served")
            << QJsonObject{{"type", "control"}, {"subject", "isRunning"}, {"value", "Another client is running"}}
            << QByteArray("showTray \"Error\" \"Another client is running\"") << false;
    }

    void endsByServiceWord()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QByteArray, logged);
        QFETCH(bool, stillMarkedRunning);
        lab::FakeService service;
        QVERIFY(service.listen());
        ClientProgram client(environment);
        auto process = client.start({QStringLiteral("--debug")});
        QVERIFY(service.waitForClient(10000));
        QVERIFY(waitForMessageType(service, 9, 10000));
        QCOMPARE(clientRunningSetting(), true);
        service.send({{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}});
        service.send(message);
        QVERIFY(process->waitForFinished(lab::scaledMs(10000)));
        const QByteArray output = process->readAll();
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY2(output.contains(logged), output);
        QCOMPARE(clientRunningSetting(), stillMarkedRunning);
    }

    void administratorRuns()
    {
        lab::ServiceProcess service(ServiceProgram);
        QVERIFY2(service.start(), service.log());
        ClientProgram client(environment);
        int exitCode = -1;
        QByteArray output;

        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QCOMPARE(exitCode, 0);
        QVERIFY2(output.contains("kavroProfileAuthorization: JSON config:"), output);

        const QString config = writeFile(QStringLiteral("config.json"),
                                         R"({"gui_client_options": {"deny_create_profiles": true}, "profiles": [
                {"id": "{00000000-0000-0000-0000-000000000001}", "name": "Office", "source": "json",
                 "profile_options": {"autoselect": true, "autoconnect": false, "read_only": false},
                 "data": {"type": "password", "server": "gw1.corp.test", "login": "alice"}}]})");
        QVERIFY(client.run({QStringLiteral("--set-json-config"), config}, exitCode, output));
        QCOMPARE(exitCode, 0);
        QVERIFY2(output.contains("kavroProfileAuthorization: Setting JSON config: \"OK\""), output);

        QVERIFY(service.isRunning() || service.start());
        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QCOMPARE(exitCode, 0);
        QVERIFY2(output.contains("deny_create_profiles"), output);
    }

    void administratorRunFailures_data()
    {
        QTest::addColumn<bool>("withService");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("logged");
        QByteArray tooLarge(1024 * 1024 + 1, ' ');
        tooLarge[0] = '{';
        tooLarge[tooLarge.size() - 1] = '}';
        QTest::newRow("no service") << false << QStringList{"--print-devicevpn-config", "1"}
                                    << QByteArray("Unable to connect to the service");
        QTest::newRow("file too large") << true << QStringList{"--set-json-config", writeFile("large.json", tooLarge)}
                                        << QByteArray("JSON config file is too large:");
        QTest::newRow("not an object") << true << QStringList{"--set-json-config", writeFile("array.json", "[1, 2]")}
                                       << QByteArray("Failed to create JSON config from file:");
    }

    void administratorRunFailures()
    {
        QFETCH(bool, withService);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, logged);
        std::unique_ptr<lab::ServiceProcess> service;
        if (withService) {
            service = std::make_unique<lab::ServiceProcess>(ServiceProgram);
            QVERIFY2(service->start(), service->log());
        }
        ClientProgram client(environment);
        int exitCode = -1;
        QByteArray output;
        QVERIFY(client.run(arguments, exitCode, output));
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("critical") && output.contains(logged), output);
    }
};

int main(int argc, char** argv)
{
    ClientTestEnvironment environment;
    if (!environment.prepare(false))
        return 1;
    QCoreApplication application(argc, argv);
    TestClientStartup test(environment);
    return QTest::qExec(&test, argc, argv);
}

#include "TestClientStartup.moc"
