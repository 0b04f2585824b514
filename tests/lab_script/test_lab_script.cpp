// The lab of scripts/run.sh: the profile its administrator configuration holds is authorized at
// the lab's UTM, a ping crosses the WireGuard tunnel, the statistics count it (with a display, in
// the client's window), and Ctrl-C leaves no namespace, folder, peer or process behind.
#include "AgentServiceChannel.h"
#include "ChannelClient.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "XvfbDisplay.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <signal.h>
#include <unistd.h>

namespace {

const QString LabUtmAddress = QStringLiteral("192.0.2.1");
const QString PeerTunnelAddress = QStringLiteral("10.99.0.1");
constexpr int GetJsonConfig = 9;
constexpr int GetJsonConfigResponse = 13;
constexpr int WgStatistics = 1;

// Every process whose environment or command line names the folder.
QStringList processesMentioning(const QString& folder)
{
    QStringList found;
    const QByteArray needle = folder.toUtf8();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        for (const char* part : {"/environ", "/cmdline"}) {
            QFile file(QStringLiteral("/proc/") + entry + QLatin1String(part));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
                found << entry;
        }
    }
    return found;
}

// The byte count of a statistics row ("Received\t1.5\tKiB") in what the window probe wrote.
std::optional<double> shownBytes(const QByteArray& tables, const QString& caption)
{
    const QRegularExpression row(QStringLiteral("^%1\t([0-9.,]+)\t(\\S+)$").arg(caption),
                                 QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = row.match(QString::fromUtf8(tables));
    if (!match.hasMatch())
        return std::nullopt;
    const QStringList units{"bytes", "KiB", "MiB", "GiB"}; // QLocale::DataSizeIecFormat
    const qsizetype power = units.indexOf(match.captured(2));
    if (power < 0)
        return std::nullopt;
    return QString(match.captured(1)).remove(QLatin1Char(',')).toDouble() * (1u << (10 * power));
}

} // namespace

class TestLabScript : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void options_data();
    void options();
    void headlessWithBuiltPrograms();
#ifdef KAVRO_README_BUILD_TREE
    void readmeCommandWithDisplay();
#endif

private:
    QString outputValue(const QString& label) const;
    void startLab(const QStringList& arguments, const QProcessEnvironment& environment);
    void checkConfiguration();
    void stopAndCheckNothingLeft();
    void stopScript();

    QProcess script;
    QByteArray output;
    QString agentNamespace;
    QString utmNamespace;
    QString labFolder;
    QString peerSocket;
};

void TestLabScript::initTestCase()
{
    KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for the lab's namespaces and a private /tmp");
    connect(&script, &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray chunk = script.readAllStandardOutput();
        output += chunk;
    });
}

void TestLabScript::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "lab output:\n" << output;
    stopScript();
}

QString TestLabScript::outputValue(const QString& label) const
{
    const QRegularExpression line(QStringLiteral("^\\s*%1:\\s*(\\S+)").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(output)).captured(1);
}

void TestLabScript::stopScript()
{
    if (script.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(script.processId()), SIGINT); // what Ctrl-C sends
    if (!script.waitForFinished(lab::scaledMs(60000))) {
        script.kill();
        script.waitForFinished(lab::scaledMs(5000));
    }
}

void TestLabScript::startLab(const QStringList& arguments, const QProcessEnvironment& environment)
{
    output.clear();
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.setWorkingDirectory(QStringLiteral(KAVRO_SOURCE_DIR));
    script.start(QStringLiteral("bash"), arguments);
    const QByteArray ready = "Press Ctrl-C to remove the lab.";
    QTRY_VERIFY_WITH_TIMEOUT(output.contains(ready) || script.state() == QProcess::NotRunning, lab::scaledMs(180000));
    QVERIFY2(output.contains(ready), "the lab did not come up");
    agentNamespace = outputValue(QStringLiteral("agent namespace"));
    utmNamespace = outputValue(QStringLiteral("UTM namespace"));
    labFolder = QFileInfo(outputValue(QStringLiteral("service log"))).path();
    QVERIFY(!agentNamespace.isEmpty() && !utmNamespace.isEmpty());
    QVERIFY(labFolder.startsWith(QStringLiteral("/tmp/kavro-lab.")));
    peerSocket = QStringLiteral("/var/run/wireguard/klw%1.sock").arg(script.processId());
    QVERIFY(QFileInfo::exists(peerSocket));
    // The service's log goes to its file, not over the lab's own lines.
    QVERIFY2(!output.contains("] kavro"), output.constData());
}

// The administrator configuration the script set is the one clients are given.
void TestLabScript::checkConfiguration()
{
    lab::ChannelClient client;
    QVERIFY(lab::connectAndAwaitGreeting(client));
    client.send({{"message_type", GetJsonConfig}});
    const auto configuration = client.waitForMessageType(GetJsonConfigResponse);
    QVERIFY(configuration);
    const QByteArray configurationText = QJsonDocument(*configuration).toJson(QJsonDocument::Compact);
    QVERIFY2(configurationText.contains("Lab UTM") && configurationText.contains(LabUtmAddress.toUtf8()),
             configurationText.constData());
}

void TestLabScript::stopAndCheckNothingLeft()
{
    stopScript();
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    QVERIFY(output.contains("Lab removed."));
    const QString namespaces = lab::commandOutput(QStringLiteral("ip"), {"netns", "list"});
    QVERIFY2(!namespaces.contains(agentNamespace) && !namespaces.contains(utmNamespace), qPrintable(namespaces));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/netns/") + agentNamespace));
    QVERIFY(!QFileInfo::exists(labFolder));
    QVERIFY(!QFileInfo::exists(peerSocket));
    QCOMPARE(processesMentioning(labFolder), QStringList());
    QLocalSocket service;
    service.connectToServer(QStringLiteral("/tmp/Kavro"));
    QVERIFY(!service.waitForConnected(1000));
}

// What the script does with its options before it makes anything: "agent-service" in the fake
// build folder prints the options it was given instead of running.
void TestLabScript::options_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("help, nothing after the options") << "root" << QStringList{"--help"} << 0
                                                     << "(default: build them in build/)";
    QTest::newRow("--build-dir without a folder") << "root" << QStringList{"--no-setup", "--build-dir"} << 64
                                                  << "--build-dir needs a folder (see --help)";
    QTest::newRow("--build-dir before another option")
        << "root" << QStringList{"--build-dir", "--no-setup"} << 64 << "--build-dir needs a folder (see --help)";
    QTest::newRow("unknown option") << "root" << QStringList{"--lab"} << 64 << "unknown option: --lab (see --help)";
    QTest::newRow("--build-dir without programs") << "root" << QStringList{"--no-setup", "--build-dir", "/nonexistent"}
                                                  << 1 << "No agent-service in /nonexistent/bin: build it first or leave out --build-dir.";
    QTest::newRow("not root, before any setup") << "nobody" << QStringList{} << 1
                                                << "The lab makes network namespaces: run it as root (sudo bash scripts/run.sh).";
    QTest::newRow("--host keeps the script's own options")
        << "root" << QStringList{"--host", "--no-setup", "--build-dir", "FAKE"} << 0 << "service options: --debug";
    QTest::newRow("--host hands on the service's options")
        << "root" << QStringList{"--host", "--build-dir", "FAKE", "--ignore-ssl-errors", "--no-setup"} << 0
        << "service options: --debug --ignore-ssl-errors";
}

void TestLabScript::options()
{
    QFETCH(QString, user);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    QTemporaryDir fake;
    QVERIFY(fake.isValid());
    QVERIFY(QDir().mkpath(fake.filePath(QStringLiteral("bin"))));
    QFile service(fake.filePath(QStringLiteral("bin/agent-service")));
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write("#!/bin/sh\necho \"service options: $*\"\n");
    service.close();
    QVERIFY(service.setPermissions(service.permissions() | QFileDevice::ExeOwner));
    // The package checks of scripts/setup.sh leave a mark (and find everything installed).
    const QString mark = fake.filePath(QStringLiteral("marks/package-check"));
    QVERIFY(QDir().mkpath(fake.filePath(QStringLiteral("marks"))));
    QVERIFY(QFile::setPermissions(fake.filePath(QStringLiteral("marks")), QFileDevice::Permissions(0x7777)));
    QFile packages(fake.filePath(QStringLiteral("bin/dpkg-query")));
    QVERIFY(packages.open(QIODevice::WriteOnly));
    packages.write("#!/bin/sh\ntouch '" + mark.toUtf8() + "'\nprintf 'install ok installed'\n");
    packages.close();
    QVERIFY(packages.setPermissions(packages.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeOther
                                    | QFileDevice::ReadOther));
    QVERIFY(QFile::setPermissions(fake.path(), QFile::permissions(fake.path()) | QFileDevice::ExeOther));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), fake.filePath(QStringLiteral("bin:")) + environment.value("PATH"));
    arguments.replaceInStrings(QStringLiteral("FAKE"), fake.path());

    QProcess run;
    run.setWorkingDirectory(QStringLiteral(KAVRO_SOURCE_DIR));
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setProcessEnvironment(environment);
    QString program = QStringLiteral("bash");
    QStringList command{QStringLiteral("scripts/run.sh")};
    if (user != QLatin1String("root")) {
        command = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), program} + command;
        program = QStringLiteral("setpriv");
    }
    run.start(program, command + arguments);
    QVERIFY(run.waitForFinished(lab::scaledMs(60000)));
    const QString shown = QString::fromUtf8(run.readAll()).trimmed();
    QCOMPARE(run.exitCode(), exitCode);
    QCOMPARE(shown.split(QLatin1Char('\n')).last().trimmed(), lastLine);
    // The package checks run only once the options and the user are found right, and never
    // with --no-setup.
    const bool setupExpected = exitCode == 0 && !arguments.contains(QStringLiteral("--no-setup"))
        && !arguments.contains(QStringLiteral("--help"));
    QCOMPARE(QFileInfo::exists(mark), setupExpected);
}

void TestLabScript::headlessWithBuiltPrograms()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString buildDir = QDir(QStringLiteral(KAVRO_BIN_DIR "/..")).absolutePath();
    startLab({QStringLiteral("scripts/run.sh"), QStringLiteral("--no-setup"), QStringLiteral("--build-dir"), buildDir},
             environment);
    if (QTest::currentTestFailed())
        return;
    checkConfiguration();
    if (QTest::currentTestFailed())
        return;

    // Without a display it says so and how to connect instead: that command and line, as printed.
    QVERIFY2(output.contains("No display, so no client was started"), output.constData());
    const QRegularExpressionMatch request
        = QRegularExpression(QStringLiteral("^\\s*(\\{\"type\": \"authorize\".*\\})$"), QRegularExpression::MultilineOption)
              .match(QString::fromUtf8(output));
    QVERIFY2(output.contains("  sudo socat - UNIX-CONNECT:/tmp/Kavro\n") && request.hasMatch(), output.constData());
    QProcess socat;
    socat.start(QStringLiteral("socat"), {QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:/tmp/Kavro")});
    QVERIFY(socat.waitForStarted());
    socat.write(request.captured(1).toUtf8() + '\n');
    QByteArray answers;
    connect(&socat, &QProcess::readyReadStandardOutput, this, [&] { answers += socat.readAllStandardOutput(); });
    QTRY_VERIFY2_WITH_TIMEOUT(answers.contains("Successfully authorized"), answers.constData(), lab::scaledMs(30000));
    QTRY_VERIFY_WITH_TIMEOUT(output.contains("tunnel up on"), lab::scaledMs(10000));

    QByteArray ping;
    QVERIFY2(lab::run(QStringLiteral("ip"),
                      {"netns", "exec", agentNamespace, "ping", "-c", "3", "-i", "0.2", "-W", "2", PeerTunnelAddress},
                      &ping, 20000),
             ping.constData());
    // The statistics the service sends count traffic both ways.
    const auto counted = [&answers] {
        for (const QByteArray& line : answers.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QJsonObject stats = o.value("wireguard_statictic_object").toObject();
            if (o.value("message_type").toInt() == WgStatistics && stats.value("rx_bytes").toInteger() > 0
                && stats.value("tx_bytes").toInteger() > 0)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(counted(), lab::scaledMs(5000));
    socat.closeWriteChannel();
    socat.waitForFinished(lab::scaledMs(5000));
    if (socat.state() != QProcess::NotRunning)
        socat.kill();
    socat.waitForFinished(lab::scaledMs(5000));

    stopAndCheckNothingLeft();
}

#ifdef KAVRO_README_BUILD_TREE
// "sudo bash scripts/run.sh" as the README has it, with a virtual display: root's shell runs the
// script itself (sudo would only reset the environment), and a probe in the client reports what
// its window shows.
void TestLabScript::readmeCommandWithDisplay()
{
    lab::XvfbDisplay display;
    QString error;
    const bool displayStarted = display.start(true, &error);
    if (!displayStarted)
        qWarning().noquote() << error;
    KAVRO_REQUIRE(displayStarted, "an X display (Xvfb)");
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString window = scratch.filePath(QStringLiteral("window.txt"));
    QVERIFY(QDir().mkpath(home));

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("SUDO_USER"), QStringLiteral("root"));
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KAVRO_TEST_PLUGIN_DIR));
    environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kavrowindowprobe:") + window);
    if (qEnvironmentVariableIsSet("CI"))
        environment.insert(QStringLiteral("CI"), qEnvironmentVariable("CI"));
    startLab({QStringLiteral("scripts/run.sh")}, environment);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(output.contains("KavroClient shows its window"), output.constData());
    checkConfiguration();

    const auto windowText = [&window] {
        QFile file(window);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto windowShows = [&windowText](const QString& caption) { return shownBytes(windowText(), caption); };
    const auto ask = [&window](const QByteArray& requests) {
        QFile file(window + QStringLiteral(".do"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(requests) == requests.size());
    };

    // Connect the profile in the window, as the README says: its button, then the password.
    QTRY_VERIFY2_WITH_TIMEOUT(windowText().contains("window TMainWnd"), windowText().constData(), lab::scaledMs(20000));
    ask("click authControlBtn\n");
    QTRY_VERIFY2_WITH_TIMEOUT(windowText().contains("window EnterCredentials"), windowText().constData(), lab::scaledMs(20000));
    ask("type passwordEdit lab\naccept EnterCredentials\n");
    QTRY_VERIFY2_WITH_TIMEOUT(output.contains("tunnel up on"), windowText().constData(), lab::scaledMs(30000));
    // The window's statistics table appears with the tunnel (the client runs --show-wg-stats).
    QTRY_VERIFY2_WITH_TIMEOUT(windowShows(QStringLiteral("Received")).has_value(), windowText().constData(), lab::scaledMs(20000));
    const double receivedBefore = *windowShows(QStringLiteral("Received"));

    QByteArray ping;
    QVERIFY2(lab::run(QStringLiteral("ip"),
                      {"netns", "exec", agentNamespace, "ping", "-c", "3", "-i", "0.2", "-W", "2", PeerTunnelAddress},
                      &ping, 20000),
             ping.constData());
    // Three echo replies of 84 bytes each, more than the window had counted before.
    QTRY_VERIFY2_WITH_TIMEOUT(windowShows(QStringLiteral("Received")).value_or(0) >= receivedBefore + 3 * 84,
                              windowText().constData(), 15000);
    QVERIFY(windowShows(QStringLiteral("Sent")).value_or(0) >= 3 * 84);

    stopAndCheckNothingLeft();
    // Neither a session bus nor a key store was started for root.
    for (const char* leftover : {".dbus", ".local/share/keyrings", ".cache/at-spi"})
        QVERIFY2(!QFileInfo::exists(home + QLatin1Char('/') + QLatin1String(leftover)), leftover);
}
#endif

int main(int argc, char** argv)
{
    QString error;
    if (::geteuid() == 0 && !lab::enterPrivateTmp(&error))
        qWarning().noquote() << "no private /tmp:" << error;
    QCoreApplication app(argc, argv);
    TestLabScript test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_lab_script.moc"
