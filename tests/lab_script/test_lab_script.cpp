// The lab of scripts/run.sh (tests/lab_run): the profile its administrator configuration holds is
// authorized at the lab's UTM, a ping crosses the WireGuard tunnel, the statistics count it (with a
// display, in the client's window), Ctrl-C leaves no namespace, folder, peer or process behind, and
// the next lab removes what one killed outright left.
#include "AgentServiceChannel.h"
#include "ChannelClient.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "PrivateTmp.h"
#include "XvfbDisplay.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <utility>
#include <vector>
#include <pwd.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// Whether a ping from the agent's namespace to the WireGuard peer's tunnel address is answered.
bool peerAnswers(const QString& agentNamespace, QByteArray* output)
{
    return lab::run(QStringLiteral("ip"),
                    {"netns", "exec", agentNamespace, "ping", "-c", "3", "-i", "0.2", "-W", "2", PeerTunnelAddress},
                    output, 20000);
}

// What a lab's client leaves in /tmp when it has no runtime folder of its own (Qt's fallback and
// the hand-over socket's).
QStringList clientLeftoversInTmp()
{
    return QDir(QStringLiteral("/tmp"))
        .entryList({QStringLiteral("runtime-*"), QStringLiteral("KavroPipeServer-*")},
                   QDir::AllEntries | QDir::System | QDir::Hidden);
}

// A pid that no process has: one of a child that has ended.
qint64 pidOfNoProcess()
{
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    ended.waitForFinished();
    return ended.processId() > 0 ? ended.processId() : qint64(0x3ffffff0);
}

// The throw-away user runs the client from the build tree under test, so every folder above it
// must let others pass: a CI clone sits in a folder only root enters (mktemp makes it 0700). What
// lacked it gets passage for others for the case's length and its own mode back afterwards.
class PassableAncestors {
public:
    explicit PassableAncestors(const QString& path)
    {
        for (QString folder = QFileInfo(path).absoluteFilePath();; folder = QFileInfo(folder).path()) {
            struct stat info {};
            const QByteArray name = QFile::encodeName(folder);
            if (::stat(name.constData(), &info) == 0 && !(info.st_mode & S_IXOTH)
                && ::chmod(name.constData(), (info.st_mode & 07777) | S_IXOTH) == 0)
                changed.emplace_back(name, info.st_mode & 07777);
            if (folder == QLatin1String("/"))
                break;
        }
    }
    ~PassableAncestors()
    {
        for (const auto& [name, mode] : changed)
            ::chmod(name.constData(), mode);
    }
    PassableAncestors(const PassableAncestors&) = delete;
    PassableAncestors& operator=(const PassableAncestors&) = delete;

private:
    std::vector<std::pair<QByteArray, mode_t>> changed;
};

// A user made for one run, as a desktop user with a home of their own: removed with the home
// when the run ends, and by a later run when this one was killed (the name carries the pid).
class ThrowawayUser {
public:
    static constexpr char Prefix[] = "kavrolab";

    ThrowawayUser()
        : name(QLatin1String(Prefix) + QString::number(QCoreApplication::applicationPid()))
    {
        sweepUsersOfKilledRuns();
        QByteArray output;
        made = lab::run(QStringLiteral("useradd"),
                        {"--create-home", "--user-group", "--shell", "/bin/bash", name}, &output);
        if (!made)
            qWarning().noquote() << "useradd:" << output;
        if (const passwd* entry = made ? ::getpwnam(name.toUtf8().constData()) : nullptr) {
            home = QString::fromLocal8Bit(entry->pw_dir);
            uid = entry->pw_uid;
        }
    }
    ~ThrowawayUser()
    {
        if (made)
            remove(name);
    }
    bool isValid() const { return made && !home.isEmpty(); }

    QString name;
    QString home;
    uid_t uid = 0;

private:
    static void remove(const QString& user) { lab::run(QStringLiteral("userdel"), {"--remove", "--force", user}); }
    static void sweepUsersOfKilledRuns()
    {
        const QRegularExpression ours(QStringLiteral("^%1([0-9]+):").arg(QLatin1String(Prefix)),
                                      QRegularExpression::MultilineOption);
        QFile users(QStringLiteral("/etc/passwd"));
        if (!users.open(QIODevice::ReadOnly))
            return;
        for (auto it = ours.globalMatch(QString::fromUtf8(users.readAll())); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (::kill(pid_t(match.captured(1).toLongLong()), 0) != 0 && errno == ESRCH)
                remove(QLatin1String(Prefix) + match.captured(1));
        }
    }

    bool made = false;
};

#ifdef KAVRO_README_BUILD_TREE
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
#endif

} // namespace

class TestLabScript : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void options_data();
    void options();
    void headlessWithBuiltPrograms();
    void refusedStandInsAreReported();
    void leftoversOfKilledRunsAreSwept();
    void killedLabIsSweptByTheNext();
#ifdef KAVRO_README_BUILD_TREE
    void readmeCommandsFromAUsersClone();
#endif

private:
    QString outputValue(const QString& label) const;
    // Runs the script from the working directory set on `script` (the checkout unless changed).
    void startLab(const QStringList& arguments, const QProcessEnvironment& environment, int readyWithinMs = 180000);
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
    script.setWorkingDirectory(QStringLiteral(KAVRO_SOURCE_DIR));
    // A lab outliving this test (killed by ctest's time-out) is told to remove itself.
    script.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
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

void TestLabScript::startLab(const QStringList& arguments, const QProcessEnvironment& environment, int readyWithinMs)
{
    output.clear();
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"), arguments);
    const QByteArray ready = "Press Ctrl-C to remove the lab.";
    QTRY_VERIFY_WITH_TIMEOUT(output.contains(ready) || script.state() == QProcess::NotRunning, lab::scaledMs(readyWithinMs));
    QVERIFY2(output.contains(ready), "the lab did not come up");
    agentNamespace = outputValue(QStringLiteral("agent namespace"));
    utmNamespace = outputValue(QStringLiteral("UTM namespace"));
    labFolder = QFileInfo(outputValue(QStringLiteral("service log"))).path();
    QVERIFY(!agentNamespace.isEmpty() && !utmNamespace.isEmpty());
    QVERIFY(labFolder.startsWith(QStringLiteral("/tmp/kavro-lab.")));
    peerSocket = QStringLiteral("/var/run/wireguard/klw%1.sock").arg(script.processId());
    QVERIFY(QFileInfo::exists(peerSocket));
    // The service's log goes to its file, not over the lab's own lines, and so do the peer's.
    QVERIFY2(!output.contains("] kavro") && !output.contains("wireguard-go"), output.constData());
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
    QCOMPARE(clientLeftoversInTmp(), QStringList());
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
    // The peer's tunnel address is the UTM namespace's own, behind the agent's gateway: only the
    // tunnel may reach it.
    QByteArray ping;
    QVERIFY2(!peerAnswers(agentNamespace, &ping), ping.constData());
    QProcess socat;
    socat.start(QStringLiteral("socat"), {QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:/tmp/Kavro")});
    QVERIFY(socat.waitForStarted());
    socat.write(request.captured(1).toUtf8() + '\n');
    QByteArray answers;
    connect(&socat, &QProcess::readyReadStandardOutput, this, [&] { answers += socat.readAllStandardOutput(); });
    QTRY_VERIFY2_WITH_TIMEOUT(answers.contains("Successfully authorized"), answers.constData(), lab::scaledMs(30000));
    QTRY_VERIFY_WITH_TIMEOUT(output.contains("tunnel up on"), lab::scaledMs(10000));

    QVERIFY2(peerAnswers(agentNamespace, &ping), ping.constData());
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

// Programs whose stand-ins others could change: the service refuses them, and both the lab's
// terminal and a client that connects learn why, not only the service's log.
void TestLabScript::refusedStandInsAreReported()
{
    QTemporaryDir staged;
    QVERIFY(staged.isValid());
    const QString built = QDir(QStringLiteral(KAVRO_BIN_DIR "/..")).absolutePath();
    QByteArray copied;
    QVERIFY2(lab::run(QStringLiteral("sh"),
                      {"-ec",
                       "mkdir -p \"$2/bin\" \"$2/libexec\" \"$2/tests\"; cp -a \"$1/bin/agent-service\" \"$1/bin/KavroClient\" \"$2/bin/\"; "
                       "cp -a \"$1/libexec/kavro\" \"$2/libexec/\"; cp -a \"$1/tests/kavro-lab\" \"$2/tests/\"; "
                       "chmod 775 \"$2/libexec/kavro\"",
                       "stage", built, staged.path()},
                      &copied, 60000),
             copied.constData());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    startLab({QStringLiteral("scripts/run.sh"), QStringLiteral("--no-setup"), QStringLiteral("--build-dir"), staged.path()},
             environment);
    if (QTest::currentTestFailed())
        return;

    QProcess socat;
    socat.start(QStringLiteral("socat"), {QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:/tmp/Kavro")});
    QVERIFY(socat.waitForStarted());
    socat.write(R"({"type": "authorize", "utm_host": "192.0.2.1", "login": "alice", "password": "lab"})" "\n");
    QByteArray answers;
    connect(&socat, &QProcess::readyReadStandardOutput, this, [&] { answers += socat.readAllStandardOutput(); });
    const QByteArray reason = "The stand-in tools are not used: " + QFile::encodeName(staged.path())
        + "/libexec/kavro is writable by group or others";
    QTRY_VERIFY2_WITH_TIMEOUT(answers.contains(reason), answers.constData(), lab::scaledMs(30000));
    QTRY_VERIFY2_WITH_TIMEOUT(output.contains(reason), output.constData(), lab::scaledMs(10000));
    socat.kill();
    socat.waitForFinished(lab::scaledMs(5000));
    stopAndCheckNothingLeft();
}

// A lab or test killed outright leaves its namespaces, folders, peer sockets and the processes it
// started outside them (marked with its pid); the next lab and the next test (NetnsPair) remove
// those whose run is gone, with a hand-over socket nobody answers in such a process's runtime
// folder, and nothing of a run still alive.
void TestLabScript::leftoversOfKilledRunsAreSwept()
{
    const QString gone = QString::number(pidOfNoProcess());
    const QString alive = QString::number(QCoreApplication::applicationPid());
    const QStringList goneNamespaces{"kavro-lab-agent-" + gone, "kavro-utm-" + gone};
    const QStringList goneFolders{"/etc/netns/kavro-lab-agent-" + gone, "/etc/netns/kavro-agent-" + gone,
                                  "/tmp/kavro-lab." + gone + ".aB3dE6", "/tmp/kavro-lab-" + gone + "-aB3dE6"};
    const QString aliveNamespace = "kavro-agent-" + alive;
    const QString aliveFolder = "/tmp/kavro-lab." + alive + ".aB3dE6";
    const QString gonePeerSocket = "/var/run/wireguard/klw" + gone + ".sock";
    const QString alivePeerSocket = "/var/run/wireguard/kvw" + alive + ".sock";
    QVERIFY(QDir().mkpath(QStringLiteral("/var/run/wireguard")));
    QTemporaryDir runtimes;
    QVERIFY(runtimes.isValid());
    const QString goneRuntime = runtimes.filePath(QStringLiteral("gone"));
    const QString aliveRuntime = runtimes.filePath(QStringLiteral("alive"));
    QVERIFY(QDir().mkpath(goneRuntime) && QDir().mkpath(aliveRuntime));
    // A socket whose program was killed: the file stays, nobody answers.
    const auto leaveSocket = [](const QString& file) {
        const QByteArray path = QFile::encodeName(file);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound;
    };
    // A process started by a run outside its namespaces, as a lab's client is.
    const auto startMarked = [](QProcess& process, const QString& owner, const QString& runtime) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KAVRO_LAB_OWNER"), owner);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        return process.waitForStarted();
    };
    QProcess leftOverPeer;
    QProcess leftOverClient;
    QProcess aliveClient;
    auto removeAll = qScopeGuard([&] {
        for (const QString& name : goneNamespaces + QStringList{aliveNamespace})
            lab::run(QStringLiteral("ip"), {"netns", "del", name});
        for (const QString& folder : goneFolders + QStringList{aliveFolder})
            QDir(folder).removeRecursively();
        QFile::remove(gonePeerSocket);
        QFile::remove(alivePeerSocket);
        for (QProcess* process : {&leftOverClient, &aliveClient}) {
            process->kill();
            process->waitForFinished();
        }
    });
    QVERIFY(lab::run(QStringLiteral("ip"), {"netns", "add", aliveNamespace}));
    QVERIFY(QDir().mkpath(aliveFolder));
    QVERIFY(leaveSocket(aliveRuntime + QStringLiteral("/KavroPipeServer")) && leaveSocket(alivePeerSocket));
    QVERIFY(startMarked(aliveClient, alive, aliveRuntime));
    const auto leaveBehind = [&] {
        for (const QString& name : goneNamespaces)
            QVERIFY(lab::run(QStringLiteral("ip"), {"netns", "add", name}));
        for (const QString& folder : goneFolders)
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
        leftOverPeer.start(QStringLiteral("ip"), {"netns", "exec", goneNamespaces.last(), "sleep", "600"});
        QVERIFY(leftOverPeer.waitForStarted());
        QVERIFY(leaveSocket(goneRuntime + QStringLiteral("/KavroPipeServer")) && leaveSocket(gonePeerSocket));
        QVERIFY(startMarked(leftOverClient, gone, goneRuntime));
    };
    const auto checkSwept = [&] {
        QVERIFY(leftOverPeer.waitForFinished(lab::scaledMs(10000)));
        QVERIFY(leftOverClient.waitForFinished(lab::scaledMs(10000)));
        const QString namespaces = lab::commandOutput(QStringLiteral("ip"), {"netns", "list"});
        for (const QString& name : goneNamespaces)
            QVERIFY2(!namespaces.contains(name), qPrintable(namespaces));
        for (const QString& folder : goneFolders)
            QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        QVERIFY(!QFileInfo::exists(goneRuntime + QStringLiteral("/KavroPipeServer")));
        QVERIFY(!QFileInfo::exists(gonePeerSocket));
        QVERIFY2(namespaces.contains(aliveNamespace), qPrintable(namespaces));
        QVERIFY(QFileInfo::exists(aliveFolder));
        QVERIFY(QFileInfo::exists(aliveRuntime + QStringLiteral("/KavroPipeServer")));
        QVERIFY(QFileInfo::exists(alivePeerSocket));
        QCOMPARE(aliveClient.state(), QProcess::Running);
    };

    // The lab sweeps before it makes its own (which fails here for want of a real service, and is
    // removed too).
    leaveBehind();
    if (QTest::currentTestFailed())
        return;
    QTemporaryDir fake;
    QVERIFY(fake.isValid());
    QFile service(fake.filePath(QStringLiteral("agent-service")));
    QVERIFY(service.open(QIODevice::WriteOnly) && service.write("#!/bin/sh\n") > 0);
    service.close();
    QVERIFY(service.setPermissions(service.permissions() | QFileDevice::ExeOwner));
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral(KAVRO_BIN_DIR "/../tests/kavro-lab"), {fake.path()});
    QVERIFY(run.waitForFinished(lab::scaledMs(60000)));
    const QByteArray shown = run.readAll();
    QVERIFY2(shown.contains("agent-service did not start.") && shown.endsWith("Lab removed.\n"), shown.constData());
    QCOMPARE(run.exitCode(), 1);
    const QString labNamespace = QStringLiteral("kavro-lab-agent-%1").arg(run.processId());
    QVERIFY(!lab::commandOutput(QStringLiteral("ip"), {"netns", "list"}).contains(labNamespace));
    checkSwept();
    if (QTest::currentTestFailed())
        return;

    leaveBehind();
    if (QTest::currentTestFailed())
        return;
    lab::sweepLeftoversOfKilledRuns();
    checkSwept();
}

// A lab killed outright (SIGKILL, as ctest's time-out sends) leaves its namespaces, folders,
// service, peer, session bus and client; the next lab removes them all before it makes its own,
// and the client's hand-over socket in the user's runtime folder too.
void TestLabScript::killedLabIsSweptByTheNext()
{
    lab::XvfbDisplay display;
    QString error;
    const bool displayStarted = display.start(false, &error);
    if (!displayStarted)
        qWarning().noquote() << error;
    KAVRO_REQUIRE(displayStarted, "an X display (Xvfb)");
    ThrowawayUser user;
    QVERIFY(user.isValid());
    const QString runtime = QStringLiteral("/run/user/%1").arg(user.uid);
    QVERIFY(!QFileInfo::exists(runtime));
    auto removeRuntime = qScopeGuard([runtime] { QDir(runtime).removeRecursively(); });
    QVERIFY(QDir().mkpath(runtime) && QFile::setPermissions(runtime, QFileDevice::Permissions(0x7700)));
    QVERIFY(lab::run(QStringLiteral("chown"), {user.name + QLatin1Char(':'), runtime}));
    // However the case ends, nothing of either lab outlives it.
    auto sweepLast = qScopeGuard([this] {
        stopScript();
        lab::sweepLeftoversOfKilledRuns();
    });

    const QString buildDir = QDir(QStringLiteral(KAVRO_BIN_DIR "/..")).absolutePath();
    const QStringList arguments{QStringLiteral("scripts/run.sh"), QStringLiteral("--no-setup"),
                                QStringLiteral("--build-dir"), buildDir};
    const PassableAncestors passable(buildDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("SUDO_USER"), user.name);
    startLab(arguments, environment);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(output.contains("KavroClient shows its window"), output.constData());
    const QString handOver = runtime + QStringLiteral("/KavroPipeServer");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(handOver), lab::scaledMs(20000));
    const QString killedAgent = agentNamespace;
    const QString killedUtm = utmNamespace;
    const QString killedFolder = labFolder;
    const QString killedPeerSocket = peerSocket;
    // The service, the session bus and the client name the lab folder.
    QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(killedFolder).size() >= 3, lab::scaledMs(10000));

    ::kill(static_cast<pid_t>(script.processId()), SIGKILL);
    QVERIFY(script.waitForFinished(lab::scaledMs(10000)));
    QVERIFY(!output.contains("Lab removed."));
    // What it left: all of it, still running.
    QVERIFY(lab::commandOutput(QStringLiteral("ip"), {"netns", "list"}).contains(killedAgent));
    QVERIFY(QFileInfo::exists(killedFolder));
    QVERIFY(QFileInfo::exists(killedPeerSocket));
    QVERIFY(processesMentioning(killedFolder).size() >= 3);

    environment.remove(QStringLiteral("DISPLAY"));
    startLab(arguments, environment);
    if (QTest::currentTestFailed())
        return;
    const QString namespaces = lab::commandOutput(QStringLiteral("ip"), {"netns", "list"});
    QVERIFY2(!namespaces.contains(killedAgent) && !namespaces.contains(killedUtm), qPrintable(namespaces));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/etc/netns/") + killedAgent));
    QVERIFY(!QFileInfo::exists(killedFolder));
    QVERIFY(!QFileInfo::exists(killedPeerSocket));
    QCOMPARE(processesMentioning(killedFolder), QStringList());
    QVERIFY(!QFileInfo::exists(handOver));
    // The new lab serves in the killed one's place.
    checkConfiguration();
    stopAndCheckNothingLeft();
}

#ifdef KAVRO_README_BUILD_TREE
// "sudo bash scripts/run.sh" as the README has it, typed by a desktop user in a clone of their
// own (in their home, owned by them), with a virtual display: root's shell runs the script itself
// (sudo would only reset the environment and name the user), the script builds the clone, and a
// probe in the client reports what its window shows.
void TestLabScript::readmeCommandsFromAUsersClone()
{
    lab::XvfbDisplay display;
    QString error;
    const bool displayStarted = display.start(true, &error);
    if (!displayStarted)
        qWarning().noquote() << error;
    KAVRO_REQUIRE(displayStarted, "an X display (Xvfb)");
    ThrowawayUser user;
    QVERIFY(user.isValid());
    // The user's desktop session's runtime folder, as a login would make it.
    const QString runtime = QStringLiteral("/run/user/%1").arg(user.uid);
    QVERIFY(!QFileInfo::exists(runtime));
    auto removeRuntime = qScopeGuard([runtime] { QDir(runtime).removeRecursively(); });
    QVERIFY(QDir().mkpath(runtime) && QFile::setPermissions(runtime, QFileDevice::Permissions(0x7700)));
    QVERIFY(lab::run(QStringLiteral("chown"), {user.name + QLatin1Char(':'), runtime}));
    // The lab ends before its user and clone go, however the case ends.
    auto stopLabFirst = qScopeGuard([this] { stopScript(); });
    const QString clone = user.home + QStringLiteral("/kavro");
    QByteArray copied;
    QVERIFY2(lab::run(QStringLiteral("sh"),
                      {"-ec",
                       "mkdir \"$2\"; tar -C \"$1\" --anchored --exclude=./build* --exclude=./.git -cf - . | tar -C \"$2\" -xf -; "
                       "chown -R \"$3:\" \"$2\"",
                       "clone", QStringLiteral(KAVRO_SOURCE_DIR), clone, user.name},
                      &copied, 120000),
             copied.constData());

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString probe = scratch.filePath(QStringLiteral("probe"));
    const QString window = probe + QStringLiteral("/window.txt");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(probe));
    // The probe runs in the client, as the user.
    QVERIFY(QFile::setPermissions(scratch.path(), QFile::permissions(scratch.path()) | QFileDevice::ExeOther));
    QVERIFY(lab::run(QStringLiteral("chown"), {user.name + QLatin1Char(':'), probe}));
    // A copy of the probe where the user can load it: the checkout's build tree may sit in a
    // folder only root can enter (a CI clone in a private temporary folder).
    const QString plugins = scratch.filePath(QStringLiteral("qt-plugins"));
    const QString probeLibrary = QStringLiteral("/generic/libkavro_window_probe.so");
    QVERIFY(QDir().mkpath(plugins + QStringLiteral("/generic")));
    QVERIFY(QFile::copy(QStringLiteral(KAVRO_TEST_PLUGIN_DIR) + probeLibrary, plugins + probeLibrary));

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("DISPLAY"), display.display());
    environment.insert(QStringLiteral("SUDO_USER"), user.name);
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), plugins);
    environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kavrowindowprobe:") + window);
    // The compiler cache of this machine's root, whose home this run does not use.
    const QString cache = lab::commandOutput(QStringLiteral("ccache"), {"--get-config", "cache_dir"}).trimmed();
    if (!cache.isEmpty())
        environment.insert(QStringLiteral("CCACHE_DIR"), cache);
    if (qEnvironmentVariableIsSet("CI"))
        environment.insert(QStringLiteral("CI"), qEnvironmentVariable("CI"));
    script.setWorkingDirectory(clone);
    startLab({QStringLiteral("scripts/run.sh")}, environment, 600000);
    script.setWorkingDirectory(QStringLiteral(KAVRO_SOURCE_DIR));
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

    // The README's proof: no answer before the profile is connected, then one through the tunnel.
    QByteArray ping;
    QVERIFY2(!peerAnswers(agentNamespace, &ping), ping.constData());

    QTRY_VERIFY2_WITH_TIMEOUT(windowText().contains("window TMainWnd"), windowText().constData(), lab::scaledMs(20000));
    // The client listens for a second start where one started from the desktop session looks, so
    // that one brings the lab's window up.
    const QString handOver = runtime + QStringLiteral("/KavroPipeServer");
    QLocalSocket secondStart;
    secondStart.connectToServer(handOver);
    QVERIFY2(secondStart.waitForConnected(lab::scaledMs(5000)),
             qPrintable(handOver + QStringLiteral(": ") + secondStart.errorString() + QStringLiteral("; in /tmp: ")
                        + clientLeftoversInTmp().join(QLatin1Char(' '))));
    secondStart.abort();

    // Connect the profile in the window, as the README says: its button, then the password.
    ask("click authControlBtn\n");
    QTRY_VERIFY2_WITH_TIMEOUT(windowText().contains("window EnterCredentials"), windowText().constData(), lab::scaledMs(20000));
    ask("type passwordEdit lab\naccept EnterCredentials\n");
    QTRY_VERIFY2_WITH_TIMEOUT(output.contains("tunnel up on"), windowText().constData(), lab::scaledMs(30000));
    // The window's statistics table appears with the tunnel (the client runs --show-wg-stats).
    QTRY_VERIFY2_WITH_TIMEOUT(windowShows(QStringLiteral("Received")).has_value(), windowText().constData(), lab::scaledMs(20000));
    const double receivedBefore = *windowShows(QStringLiteral("Received"));

    QVERIFY2(peerAnswers(agentNamespace, &ping), ping.constData());
    // Three echo replies of 84 bytes each, more than the window had counted before.
    QTRY_VERIFY2_WITH_TIMEOUT(windowShows(QStringLiteral("Received")).value_or(0) >= receivedBefore + 3 * 84,
                              windowText().constData(), 15000);
    QVERIFY(windowShows(QStringLiteral("Sent")).value_or(0) >= 3 * 84);

    stopAndCheckNothingLeft();
    // Neither a session bus nor a key store was started for root, and the user's own settings
    // were never touched (a client ended by Ctrl-C would leave "client_running" set there).
    for (const char* leftover : {".dbus", ".local/share/keyrings", ".cache/at-spi"})
        QVERIFY2(!QFileInfo::exists(home + QLatin1Char('/') + QLatin1String(leftover)), leftover);
    for (const char* leftover : {".config/Kavro", ".cache/Kavro", ".local/share/Kavro"})
        QVERIFY2(!QFileInfo::exists(user.home + QLatin1Char('/') + QLatin1String(leftover)), leftover);
    QVERIFY(!QFileInfo::exists(handOver));
}
#endif

int main(int argc, char** argv)
{
    QString error;
    if (::geteuid() == 0 && !lab::enterPrivateTmp(&error))
        qWarning().noquote() << "no private /tmp:" << error;
    // The README's commands build a clone before the lab comes up: more than QtTest's five minutes
    // per case on a busy machine (ctest's time limit still bounds the whole run).
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(lab::scaledMs(1200000)));
    QCoreApplication app(argc, argv);
    TestLabScript test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_lab_script.moc"
