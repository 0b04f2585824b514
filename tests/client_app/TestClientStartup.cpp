/*
 * Runs the built client program as a child process and judges it from outside, by its exit status,
 * its output, the messages it sends and the settings it leaves. ClientProgram copies the
 * executable and starts it either offscreen or with no display at all; the other end is a fake
 * service inside this process, the real service program, or nobody. With the fake service the
 * order is fixed: listen, start the client, wait for its requests, answer, then wait for the end.
 * All slots share one socket path and one settings folder, so they have to run one after another.
 */
#include "ClientTestEnvironment.h"
#include "ServiceProcess.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// KAVRO_BIN_DIR has to be a string literal set by the build, as it is joined to the program's name
// at compile time.
const QString ServiceProgram = QStringLiteral(KAVRO_BIN_DIR "/agent-service");

// The real client program, run from a copy of its own: the single-instance lock is taken on the
// executable, so each copy is an installation of its own and tests can run side by side.
class ClientProgram {
public:
    // Builds both environments from one set of variables. The order counts: the windowed one is
    // copied off before the display variables are taken out and the locale is changed.
    explicit ClientProgram(const ClientTestEnvironment& environment)
    {
        path = folder.filePath(QStringLiteral("KavroClient"));
        // QFile::copy carries the permissions over, so the copy can be executed.
        QFile::copy(QStringLiteral(KAVRO_BIN_DIR "/KavroClient"), path);
        // This sees what ClientTestEnvironment::prepare() put into the environment: the private
        // home and runtime folders and the session bus address that can't be reached.
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        variables.insert(QStringLiteral("XDG_CONFIG_HOME"), environment.path(QStringLiteral("config")));
        // A snapshot: what follows changes only the runs without a display, and the windowed
        // client keeps the C locale from prepare().
        processEnvironment = variables;
        // What an administrator's shell has: no display server of any kind.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            variables.remove(QLatin1String(name));
        // A locale that has no catalogue of ours, as on many desktops.
        variables.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        // LC_ALL outranks LANG and prepare() set it to "C", so changing LANG alone would have no
        // effect.
        variables.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        oneShotEnvironment = variables;
    }

    QString program() const { return path; }

    // The windowed client (offscreen), or with `withDisplay` false a run that must need no
    // display: help, command-line errors, administrator runs, a second start.
    std::unique_ptr<QProcess> start(const QStringList& arguments, bool withDisplay = true, bool merged = true)
    {
        // The caller owns the process. QProcess kills a child that still runs when it is
        // destroyed, so a check that fails halfway leaves no client behind to hold the socket.
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(withDisplay ? processEnvironment : oneShotEnvironment);
        // Merged channels give one stream in which log and result can both be searched; only
        // printedDocumentOnStandardOutput() needs them apart.
        process->setProcessChannelMode(merged ? QProcess::MergedChannels : QProcess::SeparateChannels);
        process->start(path, arguments);
        process->waitForStarted(lab::scaledMs(30000));
        return process;
    }

    // Runs the program without a display to its end and gives its output (standard output and
    // error); false when it did not end in time. A crash gives the exit code -1.
    bool run(const QStringList& arguments, int& exitCode, QByteArray& output, int timeoutMs = 15000)
    {
        auto process = start(arguments, false);
        // This wait blocks without turning the event loop of this thread. Runs that need an answer
        // from the fake service use start() and wait for the requests in between.
        const bool finished = process->waitForFinished(lab::scaledMs(timeoutMs));
        // After the kill a second wait lets the process end, so that its status and the rest of
        // its output can be read.
        if (!finished) {
            process->kill();
            process->waitForFinished(lab::scaledMs(30000));
        }
        // exitCode() means something only after a normal exit. A process can end itself with 0 to
        // 255 only, so -1 can't be mistaken for a real status; a run killed for taking too long
        // gets it too.
        exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        output = process->readAll();
        return finished;
    }

private:
    // Deleted together with the copied program when the object goes.
    QTemporaryDir folder;
    QString path;
    // start() picks between these two: the first names the offscreen platform, the second has no
    // display variable at all.
    QProcessEnvironment processEnvironment;
    QProcessEnvironment oneShotEnvironment;
};

// Reading drains the process's buffer, so the pieces are gathered and the whole is searched: a
// line that arrives as "onShow" and "Request" is still found. The caller keeps the gathered output
// to show it when the check fails.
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
    // The polite request comes first so that the client can tear down in order; the kill follows
    // only if it hasn't ended within five seconds, scaled.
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
    // Only a reference: the environment has to outlive the test object, which the order of
    // declarations in main() ensures.
    const ClientTestEnvironment& environment;

    static bool clientRunningSetting()
    {
        // A new settings object per call reads what the client process wrote. Both sides meet in
        // the same file because the client gets the same XDG_CONFIG_HOME as this process. An
        // absent key reads as false.
        return QSettings(QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"))
            .value(QStringLiteral("client_running"))
            .toBool();
    }

    // Puts the file below the environment's own folder and returns its full path, ready to be used
    // as an argument. A second call with the same name replaces the content. The file is closed on
    // return, so the child process sees all of it.
    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString file = environment.path(name);
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(content);
        return file;
    }

private slots:
    void secondStartHandsOver()
    {
        lab::FakeService service;
        QVERIFY(service.listen());
        // Both starts must use this one object: the lock lies on the copied executable, and a
        // second copy would be free to run.
        ClientProgram client(environment);
        auto first = client.start({QStringLiteral("--debug")});
        QByteArray firstLog;
        QVERIFY(service.waitForClient(10000));
        // Message 9 is part of the client's opening. Waiting for it makes sure that the first
        // instance is up and holds the lock before the second one starts.
        QVERIFY(waitForMessageType(service, 9, 10000));

        int exitCode = 0;
        QByteArray output;
        // No arguments and no display: the second start has to find the lock and hand over without
        // opening a window.
        QVERIFY(client.run({}, exitCode, output, 40000));
        // Handing over counts as status 1, although the first instance did what was wanted.
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("Error getting lockfile descriptor: Resource temporarily unavailable\n"), output);
        // The first instance logs the hand-over only because it was started with "--debug". It has
        // to show itself and then keep running.
        QVERIFY2(waitForOutput(*first, firstLog, "kavroApp: onShowRequest"), firstLog);
        QCOMPARE(first->state(), QProcess::Running);
        stopProcess(*first);
    }

    // A lock holder that never listens for the hand-over: the start still ends with status 1.
    void lockHeldWithoutHandOverServer()
    {
        ClientProgram client(environment);
        // flock() needs no write access, so the program file can be opened read-only. O_CLOEXEC
        // keeps the descriptor out of the child, so that closing it here really releases the lock.
        const int holder = ::open(QFile::encodeName(client.program()).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        // Taken without waiting: if the lock were already held, the check fails at once instead of
        // hanging.
        QCOMPARE(flock(holder, LOCK_EX | LOCK_NB), 0);
        int exitCode = 0;
        QByteArray output;
        const bool finished = client.run({}, exitCode, output);
        ::close(holder);
        // Checked only after the lock has been given back, since a failed check leaves the
        // function at once.
        QVERIFY(finished);
        QCOMPARE(exitCode, 1);
        // Without "debug" the lock error is all a second start prints.
        QCOMPARE(output, QByteArray("Error getting lockfile descriptor: Resource temporarily unavailable\n"));
    }

    // Help, command-line errors and administrator runs need no display server and pass a running
    // client's lock by; without "debug" they print only what they are for.
    void runsWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("clientRunning");
        QTest::addColumn<int>("expectedExit");
        // A part the output has to contain, not the whole of it.
        QTest::addColumn<QByteArray>("expectedOutput");
        const QByteArray usage("Usage: ");
        QTest::newRow("help") << QStringList{"--help"} << false << 0 << usage;
        // With the lock held, an ordinary start would end with 1 and the lock error; help still
        // has to end with 0.
        QTest::newRow("help while a client runs") << QStringList{"-h"} << true << 0 << usage;
        QTest::newRow("administrator run") << QStringList{"--print-devicevpn-config", "1"} << false << 1
                                           << QByteArray("Unable to connect to the service");
        // The words show how far the run came: it got past the lock and failed only at the
        // connection.
        QTest::newRow("administrator run while a client runs")
            << QStringList{"--reset-json-config", "1"} << true << 1 << QByteArray("Unable to connect to the service");
        QTest::newRow("mistyped option") << QStringList{"--bogus"} << false << 1
                                         << QByteArray("KavroClient: Unknown option 'bogus'.");
        QTest::newRow("missing value") << QStringList{"--set-devicevpn-host"} << false << 1
                                       << QByteArray("KavroClient: Missing value after '--set-devicevpn-host'.");
        // An empty value is no value: no window as root, no silent run that does nothing.
        QTest::newRow("empty value") << QStringList{"--set-devicevpn-host", ""} << false << 1
                                     << QByteArray("KavroClient: Missing value after '--set-devicevpn-host'.");
        // Options that ask for an action need no value, also before another option.
        QTest::newRow("print without a value") << QStringList{"--print-json-config"} << false << 1
                                               << QByteArray("Unable to connect to the service");
        // "--debug" has to be read as an option of its own and not as the value of the reset. The
        // logged line proves both: the reset was recognised, and debug output was on to show it.
        QTest::newRow("reset without a value, then debug") << QStringList{"--reset-json-config", "--debug"} << false << 1
                                                           << QByteArray("Administrator run: reset-json-config");
        // A Device VPN change does not wait for a service that is not there.
        QTest::newRow("device vpn change") << QStringList{"--set-enable-devicevpn", "true"} << false << 1
                                           << QByteArray("Unable to connect to the service");
        // The version has four parts, and the newline is part of the comparison.
        QTest::newRow("version") << QStringList{"--version"} << false << 0 << QByteArray("KavroClient 20.1.652.0\n");
    }

    void runsWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, clientRunning);
        QFETCH(int, expectedExit);
        QFETCH(QByteArray, expectedOutput);
        // Clears away the socket file an earlier slot may have left, so that the run finds no
        // service.
        QFile::remove(QStringLiteral("/tmp/Kavro"));
        ClientProgram client(environment);
        // A running windowed client holds this lock for as long as it runs.
        const int holder = clientRunning ? ::open(QFile::encodeName(client.program()).constData(), O_RDONLY | O_CLOEXEC) : -1;
        if (clientRunning)
            QCOMPARE(flock(holder, LOCK_EX | LOCK_NB), 0);
        // A value no row expects, so a status that was never set can't pass.
        int exitCode = -1;
        QByteArray output;
        const bool finished = client.run(arguments, exitCode, output);
        // Closed ahead of the checks, because each of them returns on failure and would leave the
        // lock held.
        if (holder >= 0)
            ::close(holder);
        QVERIFY(finished);
        QVERIFY2(exitCode == expectedExit, output);
        QVERIFY2(output.contains(expectedOutput), output);
        // Debug lines (before and after the log format is set), the translator's and the lock's
        // words, and a parse error under the settings' name are all noise here.
        if (arguments.contains(QStringLiteral("--debug")))
            return;
        // With debug off none of these may appear, in the rows that succeed as well as in those
        // that fail.
        for (const QByteArray& noise : {QByteArray("debug ["), QByteArray("kavroTranslator"), QByteArray("kavroCommon"),
                                        QByteArray("kavroMain"), QByteArray("lockfile"), QByteArray("Agent:")})
            QVERIFY2(!output.contains(noise), output);
    }

    // Administrator runs against the service's end played by the test: each run's request, and
    // its status by what the service answered.
    void administratorAnswers_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QJsonArray>("requests");
        QTest::addColumn<QJsonArray>("answers");
        QTest::addColumn<int>("expectedExit");
        QTest::addColumn<QByteArray>("expectedOutput");
        // The rows below need the path in their arguments, so the file is written while the table
        // is built. Its content would not validate, which doesn't matter here: the test itself
        // plays the service and decides the answer.
        const QString document = writeFile(QStringLiteral("answers.json"), R"({"profiles": 5})");
        // The client sends the content of the file as a JSON object under "message", not as text.
        const QJsonObject setDocument{{"message_type", 7}, {"message", QJsonObject{{"profiles", 5}}}};
        const QJsonObject reset{{"message_type", 8}};
        const QJsonObject print{{"message_type", 10}};
        const QJsonObject deviceGet{{"type", "devicevpn_config_get"}};
        // A change carries just the keys that were set, so "--set-devicevpn-host" sends the host
        // alone and leaves the rest of the profile to the service.
        const auto deviceSet = [](const QJsonObject& change) {
            return QJsonObject{{"type", "devicevpn_config_set"}, {"device_vpn_config_object", change}};
        };
        // Answers have numbers of their own: request 7 is answered by 11, 8 by 12 and 10 by 14;
        // both Device VPN requests are answered by 2.
        const auto answer = [](int type, const QJsonValue& message) {
            return QJsonObject{{"message_type", type}, {"message", message}};
        };
        const QJsonObject oldProfile{{"host", "old.corp.test"}, {"enabled", false}};
        const QJsonObject newProfile{{"host", "new.corp.test"}, {"enabled", false}};
        const auto deviceAnswer = [](const QJsonObject& profile) {
            return QJsonObject{{"message_type", 2}, {"device_vpn_config_object", profile}};
        };
        // What a service sends when it could not store a change: the profile it still holds, plus
        // the text "Error". That extra key is all that sets it apart from a success.
        QJsonObject unsaved = deviceAnswer(oldProfile);
        unsaved.insert("message", "Error");

        QTest::newRow("document set") << QStringList{"--set-json-config", document} << QJsonArray{setDocument}
                                      << QJsonArray{answer(11, "OK")} << 0
                                      << QByteArray("kavroProfileAuthorization: Setting JSON config: \"OK\"");
        // Here the message is a string that happens to hold JSON; it is printed as it came, behind
        // the client's own words.
        QTest::newRow("document refused")
            << QStringList{"--set-json-config", document} << QJsonArray{setDocument}
            << QJsonArray{answer(11, R"({"errors": ["profiles must be an array"]})")} << 1
            << QByteArray("The service did not set the JSON config: {\"errors\": [\"profiles must be an array\"]}");
        QTest::newRow("document not stored") << QStringList{"--set-json-config", document} << QJsonArray{setDocument}
                                             << QJsonArray{answer(11, "Error")} << 1
                                             << QByteArray("The service did not set the JSON config: Error");
        QTest::newRow("reset") << QStringList{"--reset-json-config", "1"} << QJsonArray{reset}
                               << QJsonArray{answer(12, "OK")} << 0 << QByteArray("Reseting JSON config: \"OK\"");
        QTest::newRow("reset failed") << QStringList{"--reset-json-config", "1"} << QJsonArray{reset}
                                      << QJsonArray{answer(12, "Error")} << 1
                                      << QByteArray("The service did not reset the JSON config: Error");
        QTest::newRow("print") << QStringList{"--print-json-config", "1"} << QJsonArray{print}
                               << QJsonArray{answer(14, QJsonObject{{"profiles", QJsonArray{}}})} << 0
                               << QByteArray(R"(kavroProfileAuthorization: JSON config: {"profiles":[]})");
        // The same number 14 as for a successful print, but with a text where the document should
        // be. That difference decides between status 0 and 1.
        QTest::newRow("print after a reset") << QStringList{"--print-json-config", "1"} << QJsonArray{print}
                                             << QJsonArray{answer(14, "Error")} << 1
                                             << QByteArray("The service holds no valid JSON config");
        QTest::newRow("device vpn set") << QStringList{"--set-devicevpn-host", "new.corp.test"}
                                        << QJsonArray{deviceSet({{"host", "new.corp.test"}})}
                                        << QJsonArray{deviceAnswer(newProfile)} << 0 << QByteArray("new.corp.test");
        // JSON objects are written with their keys sorted, so "enabled" comes before "host" in the
        // expected line although the profile above lists them the other way round.
        QTest::newRow("device vpn set not saved")
            << QStringList{"--set-devicevpn-host", "new.corp.test"} << QJsonArray{deviceSet({{"host", "new.corp.test"}})}
            << QJsonArray{unsaved} << 1
            << QByteArray(R"(The service could not save the DeviceVPN config; it keeps: {"enabled":false,"host":"old.corp.test"})");
        // The print's answer comes first; the run ends by the change's.
        QTest::newRow("device vpn print and set not saved")
            << QStringList{"--print-devicevpn-config", "1", "--set-devicevpn-host", "new.corp.test"}
            << QJsonArray{deviceGet, deviceSet({{"host", "new.corp.test"}})} << QJsonArray{deviceAnswer(oldProfile), unsaved}
            << 1 << QByteArray("The service could not save the DeviceVPN config");
        // No number and no document, only a control message; it has to be told apart from an
        // answer to the print and reported with its reason.
        QTest::newRow("turned away") << QStringList{"--print-json-config", "1"} << QJsonArray{print}
                                     << QJsonArray{QJsonObject{{"type", "control"}, {"subject", "isRunning"},
                                                               {"value", "Application is already running"}}}
                                     << 1
                                     << QByteArray("The service is serving another client and did not take the "
                                                   "request: Application is already running");
        // The switch takes the words an administrator types, in any case.
        const QList<std::pair<const char*, bool>> words{{"no", false},  {"off", false}, {"0", false},
                                                        {"FALSE", false}, {"Yes", true}, {"on", true},
                                                        {"1", true},    {"true", true}};
        // Each word has to arrive at the service as a real boolean: "FALSE" and "0" both send
        // {"enabled": false}. The word is part of the row's name, so a failure tells which one it
        // was.
        for (const auto& [word, enabled] : words)
            QTest::addRow("switch word %s", word)
                << QStringList{"--set-enable-devicevpn", word} << QJsonArray{deviceSet({{"enabled", enabled}})}
                << QJsonArray{deviceAnswer({{"enabled", enabled}})} << 0 << QByteArray("DeviceVpn config:");
        // One bad value stops the whole run before anything is sent: the host next to it is fine,
        // yet no request may reach the service. "+" binds tighter than "<<", so the expected text
        // is put together before it goes into the row.
        for (const char* word : {"disabled", "enable"})
            QTest::addRow("switch word '%s' refused", word)
                << QStringList{"--set-enable-devicevpn", word, "--set-devicevpn-host", "h"} << QJsonArray{} << QJsonArray{} << 1
                << QByteArray("Invalid value '") + word + "' for set-enable-devicevpn: use true/false, yes/no, on/off or 1/0";
    }

    void administratorAnswers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QJsonArray, requests);
        QFETCH(QJsonArray, answers);
        QFETCH(int, expectedExit);
        QFETCH(QByteArray, expectedOutput);
        // Begins without a socket file, whatever the slot before left behind.
        QFile::remove(QStringLiteral("/tmp/Kavro"));
        lab::FakeService service;
        QVERIFY(service.listen());
        ClientProgram client(environment);
        // start() and not run(), because the test has to answer while the program is still
        // waiting.
        auto process = client.start(arguments, false);
        // All requests of the run have to be in before the first answer goes out, which keeps the
        // order of the answers fixed. For the refused words the count is 0.
        QVERIFY(service.waitForCount(requests.size(), 10000));
        for (const QJsonValue& answer : answers)
            service.send(answer.toObject());
        // The service closes a connection it turns away.
        if (!answers.isEmpty() && answers.last().toObject().value("type") == QLatin1String("control"))
            service.dropClient();
        // Waits with the event loop turning, so that this process's own end of the connection
        // keeps working while the program finishes.
        QVERIFY(QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, lab::scaledMs(10000)));
        const QByteArray output = process->readAll();
        // Checked before the status, because the exit code of a crashed process says nothing.
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(process->exitCode() == expectedExit, output);
        QVERIFY2(output.contains(expectedOutput), output);
        // Collected once the program has ended, when nothing more can be sent. Comparing the whole
        // list catches a surplus request and a wrong order as well as a wrong content.
        QJsonArray sent;
        for (const QJsonObject& object : service.received)
            sent.append(object);
        QCOMPARE(sent, requests);
    }

    // A printed configuration is the document itself on standard output, for a pipe or a file;
    // the log line stays on standard error.
    void printedDocumentOnStandardOutput()
    {
        QFile::remove(QStringLiteral("/tmp/Kavro"));
        lab::FakeService service;
        QVERIFY(service.listen());
        ClientProgram client(environment);
        // The fake service stays the same for both rounds; each round starts a new process and
        // expects the document out of its own kind of answer.
        for (const auto& [option, answer] :
             {std::pair{QStringLiteral("--print-json-config"),
                        QJsonObject{{"message_type", 14}, {"message", QJsonObject{{"profiles", QJsonArray{}}}}}},
              std::pair{QStringLiteral("--print-devicevpn-config"),
                        QJsonObject{{"message_type", 2}, {"device_vpn_config_object", QJsonObject{{"host", "h"}}}}}}) {
            // Without this the request of the first round would satisfy waitForCount(1) in the
            // second, and the answer would go out too early.
            service.received.clear();
            // The last argument keeps standard output and standard error apart, which is the point
            // of this slot.
            auto process = client.start({option}, false, false);
            QVERIFY(service.waitForCount(1, 10000));
            service.send(answer);
            QVERIFY(process->waitForFinished(lab::scaledMs(10000)));
            const QByteArray output = process->readAllStandardOutput();
            const QByteArray log = process->readAllStandardError();
            QVERIFY2(process->exitCode() == 0, log);
            // The whole of standard output has to parse: a single log line in it would give an
            // empty object and fail the comparison.
            const QJsonObject printed = QJsonDocument::fromJson(output).object();
            // The JSON configuration sits under "message", the Device VPN profile under its own
            // key; the program prints only that inner object, without the envelope.
            QCOMPARE(printed, answer.value(answer.contains("message") ? "message" : "device_vpn_config_object").toObject());
            // A line break followed by four blanks shows the indented form of the document.
            QVERIFY2(output.contains("\n    "), output);
            QVERIFY2(log.contains("kavroProfileAuthorization"), log);
            // Ends the finished round's connection before the next program connects.
            service.dropClient();
        }
    }

    void endsByServiceWord_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QByteArray>("logged");
        // The terminal mode ends the process at once, without the orderly tear-down.
        QTest::addColumn<bool>("stillMarkedRunning");
        // What counts is that "terminal_data" is there; an empty object is enough.
        QTest::newRow("terminal mode")
            << QJsonObject{{"message_type", 13}, {"message", QJsonObject{{"terminal_data", QJsonObject{}}}}}
            << QByteArray("Service in terminal mode. Closing UI") << true;
        // The command list is empty, and the client still has to close.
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
        // Two of the expected lines are log lines and one is a balloon's debug line, hence
        // "--debug".
        auto process = client.start({QStringLiteral("--debug")});
        QVERIFY(service.waitForClient(10000));
        QVERIFY(waitForMessageType(service, 9, 10000));
        // Checked while the client runs, so that a false at the end can only mean that the client
        // took the mark back.
        QCOMPARE(clientRunningSetting(), true);
        // An ordinary state goes first, so the client is told to end in the middle of a normal
        // session and not by its very first message.
        service.send({{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}});
        service.send(message);
        // Nobody stops the process here: it has to end by itself, or the wait runs out.
        QVERIFY(process->waitForFinished(lab::scaledMs(10000)));
        const QByteArray output = process->readAll();
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        QVERIFY2(output.contains(logged), output);
        // The terminal mode leaves the mark at true; after the other two messages the orderly end
        // has set it to false.
        QCOMPARE(clientRunningSetting(), stillMarkedRunning);
    }

    // One real service goes through the steps in turn, and each step builds on what the one before
    // left stored. Their order can't be changed: print with nothing stored, set, print, refuse,
    // reset, print again, and last a run against a busy service.
    void administratorRuns()
    {
        lab::ServiceProcess service(ServiceProgram);
        QVERIFY2(service.start(), service.log());
        ClientProgram client(environment);
        int exitCode = -1;
        QByteArray output;

        // A service that was never given a document has none to print.
        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QVERIFY2(exitCode == 1, output);
        QVERIFY2(output.contains("The service holds no valid JSON config"), output);

        // A document that passes the service's validation; "deny_create_profiles" is the word
        // looked for when it is printed back.
        const QString config = writeFile(QStringLiteral("config.json"),
                                         R"({"gui_client_options": {"deny_create_profiles": true}, "profiles": [
                {"id": "{00000000-0000-0000-0000-000000000001}", "name": "Office", "source": "json",
                 "profile_options": {"autoselect": true, "autoconnect": false, "read_only": false},
                 "data": {"type": "password", "server": "gw1.corp.test", "login": "alice"}}]})");
        QVERIFY(client.run({QStringLiteral("--set-json-config"), config}, exitCode, output));
        QCOMPARE(exitCode, 0);
        QVERIFY2(output.contains("kavroProfileAuthorization: Setting JSON config: \"OK\""), output);

        // Starts the service again only if it has ended in the meantime. The print that follows
        // then has to find the stored document in either case.
        QVERIFY(service.isRunning() || service.start());
        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QCOMPARE(exitCode, 0);
        QVERIFY2(output.contains("kavroProfileAuthorization: JSON config:") && output.contains("deny_create_profiles"), output);

        // A well-formed document that does not validate is refused and changes nothing.
        const QString invalid = writeFile(QStringLiteral("invalid.json"), R"({"profiles": 5})");
        QVERIFY(client.run({QStringLiteral("--set-json-config"), invalid}, exitCode, output));
        QVERIFY2(exitCode == 1, output);
        // The failure has to be logged as critical and carry the service's own answer, which
        // begins with the list of errors.
        QVERIFY2(output.contains("critical") && output.contains("The service did not set the JSON config: {\"errors\""), output);

        // The service ends itself after a reset, and then holds no document to print.
        QVERIFY(client.run({QStringLiteral("--reset-json-config"), QStringLiteral("1")}, exitCode, output));
        QVERIFY2(exitCode == 0, output);
        QVERIFY2(output.contains("Reseting JSON config: \"OK\""), output);
        // The restart has to wait for this end; only a newly started service shows that the reset
        // also cleared what was stored.
        QVERIFY(service.waitForFinished());
        QVERIFY2(service.start(), service.log());
        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QVERIFY2(exitCode == 1, output);
        QVERIFY2(output.contains("critical") && output.contains("The service holds no valid JSON config"), output);

        // While another client is connected the service turns the run away.
        QLocalSocket other;
        // A bare connection that sends nothing is enough to take the service's single place.
        other.connectToServer(QStringLiteral("/tmp/Kavro"));
        QVERIFY(other.waitForConnected(lab::scaledMs(5000)));
        // A connection can succeed while it is merely queued. The first bytes from the service
        // prove that it has accepted this one, so the run that follows is really the second
        // client.
        QVERIFY(other.waitForReadyRead(lab::scaledMs(5000)));
        QVERIFY(client.run({QStringLiteral("--print-json-config"), QStringLiteral("1")}, exitCode, output));
        QVERIFY2(exitCode == 1, output);
        QVERIFY2(output.contains("critical") && output.contains("The service is serving another client"), output);
    }

    void administratorRunFailures_data()
    {
        QTest::addColumn<bool>("withService");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("logged");
        // One byte above 1 MiB, 1048577 in all. With the braces at both ends and blanks between
        // them it is a valid empty object, so only the size can be the reason for the refusal.
        QByteArray tooLarge(1024 * 1024 + 1, ' ');
        tooLarge[0] = '{';
        tooLarge[tooLarge.size() - 1] = '}';
        QTest::newRow("no service") << false << QStringList{"--print-devicevpn-config", "1"}
                                    << QByteArray("Unable to connect to the service");
        // A print of the JSON config no longer waits for a service that may never come.
        QTest::newRow("print without a service") << false << QStringList{"--print-json-config", "1"}
                                                 << QByteArray("Unable to connect to the service");
        QTest::newRow("file too large") << true << QStringList{"--set-json-config", writeFile("large.json", tooLarge)}
                                        << QByteArray("JSON config file is too large:");
        // Valid JSON, but an array: a configuration has to be an object at the top.
        QTest::newRow("not an object") << true << QStringList{"--set-json-config", writeFile("array.json", "[1, 2]")}
                                       << QByteArray("Failed to create JSON config from file:");
    }

    void administratorRunFailures()
    {
        QFETCH(bool, withService);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, logged);
        // Stays empty in the rows without a service; otherwise it lives to the end of the slot and
        // so outlasts the run.
        std::unique_ptr<lab::ServiceProcess> service;
        if (withService) {
            service = std::make_unique<lab::ServiceProcess>(ServiceProgram);
            QVERIFY2(service->start(), service->log());
        }
        ClientProgram client(environment);
        int exitCode = -1;
        QByteArray output;
        QVERIFY(client.run(arguments, exitCode, output));
        // Every one of these failures ends with status 1, and the critical line tells them apart.
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("critical") && output.contains(logged), output);
    }
};

int main(int argc, char** argv)
{
    ClientTestEnvironment environment;
    // Has to come before the application object and before any child is started, since all of them
    // take over the private /tmp and the variables set here. No X display is needed: the windowed
    // clients run offscreen.
    if (!environment.prepare(false))
        return 1;
    // Sockets and child processes need an event loop, but this process shows nothing itself.
    QCoreApplication application(argc, argv);
    TestClientStartup test(environment);
    // qExec() returns the number of failed tests, so the status is 0 only when there were none.
    return QTest::qExec(&test, argc, argv);
}

#include "TestClientStartup.moc"
