// The lab scripts/run.sh starts to try the agent in (as root), made of the tests' lab pieces: two
// network namespaces joined by a veth pair, the test UTM and a WireGuard peer (wireguard-go) in
// one, agent-service in the other with a ready administrator configuration, and KavroClient when
// a display is present. It prints how to reach it and a line whenever the tunnel comes or goes;
// SIGINT (Ctrl-C), SIGTERM or SIGHUP remove everything. Before it makes anything it sweeps what
// labs and tests killed outright left behind. The host's routes, resolver file and settings are
// never touched.
//
//   kavro-lab BIN_DIR        (BIN_DIR holds agent-service and KavroClient)
#include "NetnsPair.h"
#include "TimeScale.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString FixedPeerName = QStringLiteral("utm.kavro.local");
const QString UtmAddress = QString::fromLatin1(lab::NetnsPair::UtmAddress);
const QString PeerTunnelAddress = QStringLiteral("10.99.0.1");
const QString ClientTunnelAddress = QStringLiteral("10.99.0.2");
const QString TunnelNetwork = QStringLiteral("10.99.0.0/24");
const QString ServiceSocket = QStringLiteral("/tmp/Kavro");
const QString HandOverSocket = QStringLiteral("KavroPipeServer");

int stopSignalFds[2] = {-1, -1};
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal)
{
    stopSignal = signal;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopSignalFds[0], &byte, 1);
}

void say(const QString& text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void complain(const QString& text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Waits until ready() holds, running the event loop meanwhile; false on time-out or a stop signal.
bool waitUntil(const std::function<bool()>& ready, int ms)
{
    const QDeadlineTimer deadline(lab::scaledMs(ms));
    while (!ready()) {
        if (stopSignal != 0 || deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

bool serviceListens()
{
    QLocalSocket socket;
    socket.connectToServer(ServiceSocket);
    return socket.waitForConnected(500);
}

bool socketAnswers(const QString& path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    return socket.waitForConnected(500);
}

// The UTM's and the peer's messages go to a file of the lab, shown only if the UTM fails.
FILE* utmLog = nullptr;

void toUtmLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (utmLog != nullptr) {
        std::fputs(qPrintable(message + QLatin1Char('\n')), utmLog);
        std::fflush(utmLog);
    }
}

QJsonObject labTunnel()
{
    return {{"client_tunnel_ipv4", ClientTunnelAddress + "/24"},
            {"dns_ipv4", PeerTunnelAddress},
            {"dns_suffix", "lab.test"},
            {"server_port", lab::WireguardPeer::ListenPort},
            {"forward_nets", QJsonArray{TunnelNetwork}}};
}

// A started child: stopped politely first, then by force.
void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(lab::scaledMs(5000))) {
        process.kill();
        process.waitForFinished(lab::scaledMs(5000));
    }
}

class Lab {
public:
    explicit Lab(QString binDir);
    ~Lab();

    // Sets the lab up; false (with the reason shown) when it could not, or a stop signal came.
    bool setUp();
    void printHowToReachIt() const;
    // Shows the tunnel's state and the service's refusal of its stand-ins until a stop signal
    // comes (returns 128 + its number) or the service ends (returns 1).
    int watch();

private:
    bool makeFolder();
    bool startUtm();
    bool startService();
    bool setConfiguration();
    bool startClient();
    QString tunnelState() const;
    void tearDown();

    const QString bin;
    const QString id = QString::number(QCoreApplication::applicationPid());
    const lab::NetnsPair pair{QStringLiteral("kavro-lab-agent-") + id, QStringLiteral("kavro-lab-utm-") + id,
                              QStringLiteral("kla") + id, QStringLiteral("klu") + id};
    QString folder;
    bool pairMade = false;
    std::unique_ptr<utmlab::Lab> pki;
    std::unique_ptr<lab::WireguardPeer> peer;
    std::unique_ptr<TestUtm> utm;
    int scriptedDialogues = 0;
    QProcess service;
    QProcess sessionBus;
    QProcess client;
    QString clientSocket;
};

Lab::Lab(QString binDir)
    : bin(std::move(binDir))
{
}

Lab::~Lab()
{
    tearDown();
}

bool Lab::makeFolder()
{
    QByteArray path = QFile::encodeName(QStringLiteral("/tmp/kavro-lab.%1.XXXXXX").arg(id));
    if (::mkdtemp(path.data()) == nullptr) {
        complain(QStringLiteral("Unable to make the lab folder in /tmp."));
        return false;
    }
    folder = QFile::decodeName(path);
    utmLog = std::fopen(QFile::encodeName(folder + "/utm.log").constData(), "a");
    qInstallMessageHandler(toUtmLog);
    return true;
}

bool Lab::startUtm()
{
    const auto failed = [this] {
        complain(QString::fromUtf8(readFile(folder + "/utm.log")).trimmed());
        complain(QStringLiteral("The lab's UTM did not start."));
        return false;
    };
    // The CA's and the peer's temporary folders go into the lab folder, removed with it however
    // the lab ends (a killed lab's by the next one's sweep).
    const QByteArray tmp = qgetenv("TMPDIR");
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(folder));
    pki = std::make_unique<utmlab::Lab>();
    pki->fixedName = pki->pki.issue(FixedPeerName);
    peer = std::make_unique<lab::WireguardPeer>(pair.utm, QStringLiteral("klw") + id, PeerTunnelAddress + "/24");
    if (hadTmp)
        qputenv("TMPDIR", tmp);
    else
        qunsetenv("TMPDIR");
    if (!pki->pki.isValid() || pki->fixedName.certificate.isNull()) {
        qWarning("unable to make the lab's certificates");
        return failed();
    }
    peer->setOutputFile(folder + "/utm.log");
    QString error;
    if (!peer->start(&error)) {
        qWarning().noquote() << error;
        return failed();
    }
    utm = utmlab::startUtmInNamespace(pki->fixedName, pair.utm, UtmAddress);
    if (!utm) {
        qWarning().noquote() << "unable to listen in" << pair.utm;
        return failed();
    }
    // Rules are used up by one dialogue: each dialogue after a finished one gets a fresh set.
    utmlab::scriptWireguardTunnel(*utm, peer.get(), labTunnel(), ClientTunnelAddress);
    scriptedDialogues = 1;
    QObject::connect(utm.get(), &TestUtm::websocketConnected, utm.get(), [this] {
        if (utm->receivedOfType("version").size() >= scriptedDialogues) {
            utmlab::scriptWireguardTunnel(*utm, peer.get(), labTunnel(), ClientTunnelAddress);
            ++scriptedDialogues;
        }
    });
    // The peer's tunnel address is a local address of the UTM namespace, which would answer the
    // agent's packets to it in clear over the veth, tunnel or not. Only the tunnel may reach it:
    // the lookup of local addresses moves behind a rule that refuses the veth's packets to the
    // tunnel's network.
    QByteArray output;
    if (!lab::run("ip", {"-n", pair.utm, "rule", "add", "pref", "10", "iif", pair.utmInterface, "to", TunnelNetwork,
                         "prohibit"}, &output)
        || !lab::run("ip", {"-n", pair.utm, "rule", "add", "pref", "20", "table", "local"}, &output)
        || !lab::run("ip", {"-n", pair.utm, "rule", "del", "pref", "0", "table", "local"}, &output)) {
        qWarning().noquote() << "the UTM namespace's rules:" << output;
        return failed();
    }
    return true;
}

// The agent: in its own namespace, where the lab's CA is the only trusted one and the stand-ins'
// state folder is empty; settings in the lab folder. /tmp stays shared, so clients on this host
// reach it through "/tmp/Kavro".
bool Lab::startService()
{
    for (const QString& path : {QStringLiteral("/var/lib/kavro"), folder + "/service/config", folder + "/service/cache",
                                folder + "/service/system"})
        QDir().mkpath(path);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", folder + "/service/config");
    environment.insert("XDG_CACHE_HOME", folder + "/service/cache");
    environment.insert("XDG_CONFIG_DIRS", folder + "/service/system");
    environment.insert("LANG", "C.UTF-8");
    service.setProcessEnvironment(environment);
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.setStandardOutputFile(folder + "/agent-service.log");
    // "ip netns exec" and the shell replace themselves, so the pid is the service's own.
    service.start("ip", {"netns", "exec", pair.agent, "sh", "-c",
                         "mount -t tmpfs -o mode=0755 tmpfs /var/lib/kavro && mount --bind \"$1\" /etc/ssl/certs || exit 1\n"
                         "shift\n"
                         "exec \"$@\"",
                         "lab-agent", pki->pki.hashedCaDirectory(), bin + "/agent-service", "--debug"});
    if (waitUntil([this] { return service.state() == QProcess::NotRunning || serviceListens(); }, 10000)
        && service.state() != QProcess::NotRunning)
        return true;
    if (stopSignal == 0) {
        complain(QString::fromUtf8(readFile(folder + "/agent-service.log")).trimmed());
        complain(QStringLiteral("agent-service did not start."));
    }
    return false;
}

// The administrator configuration with a ready profile, set through the client's administrator
// option. That run needs neither a display nor a session bus: without them it cannot start a
// credential store or a bus of root's, nor write into root's home.
bool Lab::setConfiguration()
{
    const QByteArray configuration = R"({
  "gui_client_options": {"deny_save_profile_password": false, "deny_create_profiles": false},
  "profiles": [
    {"id": "{4c61622d-0000-4000-8000-000000000001}", "name": "Lab UTM", "source": "json",
     "profile_options": {"autoselect": true, "autoconnect": false, "read_only": true},
     "data": {"type": "password", "server": ")" + UtmAddress.toUtf8() + R"(", "login": "alice"}}
  ]
}
)";
    const QString admin = folder + "/admin";
    if (!writeFile(folder + "/config.json", configuration) || !QDir().mkpath(admin + "/config")
        || !QDir().mkpath(admin + "/cache") || !QDir().mkpath(admin + "/data"))
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
        environment.remove(QLatin1String(variable));
    environment.insert("HOME", admin);
    environment.insert("XDG_CONFIG_HOME", admin + "/config");
    environment.insert("XDG_CACHE_HOME", admin + "/cache");
    environment.insert("XDG_DATA_HOME", admin + "/data");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setStandardOutputFile(folder + "/admin.log");
    run.start(bin + "/KavroClient", {"--set-json-config", folder + "/config.json"});
    const bool ended = waitUntil([&run] { return run.state() == QProcess::NotRunning; }, 30000);
    if (ended && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0)
        return true;
    stop(run);
    if (stopSignal == 0) {
        complain(QString::fromUtf8(readFile(folder + "/admin.log")).trimmed());
        complain(QStringLiteral("The lab's configuration was not accepted."));
    }
    return false;
}

// The client runs as the user who ran sudo, in a session bus of the lab's own (its socket in the
// lab folder) that starts no services: no key store, accessibility bus or prompt outlives the lab
// or touches the user's own. Without a key store the client keeps no passwords, as it would
// without a desktop's.
bool Lab::startClient()
{
    const passwd* user = ::getpwnam(qgetenv("SUDO_USER").constData());
    if (qEnvironmentVariableIsEmpty("SUDO_USER") || user == nullptr)
        user = ::getpwnam("root");
    if (user == nullptr)
        return false;
    const QString name = QString::fromLocal8Bit(user->pw_name);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const QString session = folder + "/session";
    const auto ownFolder = [uid, gid](const QString& path) {
        return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0
            && ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
    };
    if (::chmod(QFile::encodeName(folder).constData(), 0711) != 0 || !ownFolder(session))
        return false;
    const QString busAddress = "unix:path=" + session + "/bus";
    const QByteArray busConfiguration = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + busAddress.toUtf8() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const QString busConfigurationFile = folder + "/session-bus.conf";
    if (!writeFile(busConfigurationFile, busConfiguration) || ::chmod(QFile::encodeName(busConfigurationFile).constData(), 0644) != 0)
        return false;
    // The client's settings stay in the lab folder, so the user's own are never touched (a client
    // that Ctrl-C ends would leave "client_running" set there). Its runtime folder is the user's
    // desktop session's when there is one, so that a KavroClient started from the desktop finds
    // the running one and brings its window up; otherwise one of the lab's, so that neither Qt nor
    // the client falls back to folders under /tmp that outlive the lab.
    QString runtime = QStringLiteral("/run/user/%1").arg(uid);
    struct stat info {};
    if (::lstat(QFile::encodeName(runtime).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid
        || (info.st_mode & 07777) != 0700)
        runtime = session + "/runtime";
    for (const char* part : {"/runtime", "/config", "/cache", "/data"}) {
        if (!ownFolder(session + QLatin1String(part)))
            return false;
    }
    const QStringList asUser{"--reuid=" + name,
                             "--regid=" + QString::number(gid),
                             "--init-groups",
                             "env",
                             "HOME=" + QFile::decodeName(user->pw_dir),
                             "USER=" + name,
                             "LOGNAME=" + name,
                             "XDG_RUNTIME_DIR=" + runtime,
                             "XDG_CONFIG_HOME=" + session + "/config",
                             "XDG_CACHE_HOME=" + session + "/cache",
                             "XDG_DATA_HOME=" + session + "/data"};
    sessionBus.setProcessChannelMode(QProcess::MergedChannels);
    sessionBus.setStandardOutputFile(folder + "/session-bus.log");
    sessionBus.start("setpriv", asUser + QStringList{"dbus-daemon", "--config-file=" + busConfigurationFile, "--nofork",
                                                     "--nopidfile"});
    if (!waitUntil([&] { return QFileInfo::exists(session + "/bus") || sessionBus.state() == QProcess::NotRunning; }, 5000)
        || sessionBus.state() == QProcess::NotRunning)
        return false;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setStandardOutputFile(folder + "/client.log");
    client.start("setpriv", asUser + QStringList{"DBUS_SESSION_BUS_ADDRESS=" + busAddress, bin + "/KavroClient", "--show",
                                                 "--show-wg-stats"});
    // Ended by a signal, the client leaves its hand-over socket behind.
    clientSocket = runtime + QLatin1Char('/') + HandOverSocket;
    return true;
}

bool Lab::setUp()
{
    if (!makeFolder())
        return false;
    pairMade = true; // made in part is still ours to remove
    if (!lab::createNetnsPair(pair)) {
        complain(QStringLiteral("Unable to set up the lab's network namespaces."));
        return false;
    }
    if (stopSignal != 0 || !startUtm() || stopSignal != 0 || !startService() || !setConfiguration())
        return false;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (!startClient()) {
            if (stopSignal == 0)
                complain(QStringLiteral("The lab's client did not start."));
            return false;
        }
    }
    return stopSignal == 0;
}

void Lab::printHowToReachIt() const
{
    say(QStringLiteral(R"(
Lab ready.
  agent namespace: %1
  UTM namespace:   %2
  profile "Lab UTM" at %3, login alice, any password; the UTM assigns a WireGuard tunnel
  ping through the tunnel:  sudo ip netns exec %1 ping %4
  the agent's resolver:     cat /etc/netns/%1/resolv.conf
  service log:              %5/agent-service.log)")
            .arg(pair.agent, pair.utm, UtmAddress, PeerTunnelAddress, folder));
    if (!clientSocket.isEmpty()) {
        say("  client log:               " + folder + "/client.log");
        say(QStringLiteral("KavroClient shows its window: connect the profile there; its statistics count the ping."));
    } else {
        say(QStringLiteral(R"(No display, so no client was started. To connect without one, keep this open in another terminal
and type the line below (the tunnel lasts while the connection does):
  sudo socat - UNIX-CONNECT:/tmp/Kavro
  {"type": "authorize", "utm_host": "%1", "login": "alice", "password": "lab"})")
                .arg(UtmAddress));
    }
    say(QStringLiteral("Press Ctrl-C to remove the lab."));
}

QString Lab::tunnelState() const
{
    QByteArray links;
    lab::run("ip", {"-n", pair.agent, "-o", "link", "show", "type", "tun"}, &links);
    const QList<QByteArray> fields = links.split('\n').constFirst().split(':');
    if (fields.size() < 2 || fields[1].trimmed().isEmpty())
        return QStringLiteral("no tunnel");
    return "tunnel up on " + QString::fromUtf8(fields[1].trimmed());
}

int Lab::watch()
{
    QEventLoop loop;
    QSocketNotifier stopNotifier(stopSignalFds[1], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QObject::connect(&service, &QProcess::finished, &loop, &QEventLoop::quit);
    // A short live status instead of the service's log. The service refuses stand-in tools that
    // others could change and then can set neither routes nor DNS: that shows here too.
    bool refusalShown = false;
    QString shown;
    QTimer status;
    const auto showStatus = [&] {
        if (!refusalShown) {
            const QRegularExpressionMatch refusal = QRegularExpression(QStringLiteral("The stand-in tools are not used: [^\n]*"))
                                                        .match(QString::fromUtf8(readFile(folder + "/agent-service.log")));
            if (refusal.hasMatch()) {
                complain(refusal.captured());
                refusalShown = true;
            }
        }
        const QString state = tunnelState();
        if (state != shown) {
            say(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + state);
            shown = state;
        }
    };
    QObject::connect(&status, &QTimer::timeout, &loop, showStatus);
    showStatus();
    status.start(1000);
    if (stopSignal == 0 && service.state() != QProcess::NotRunning)
        loop.exec();
    if (stopSignal != 0)
        return 128 + stopSignal;
    const QString log = folder + "/agent-service.log";
    complain("agent-service ended; its log: " + log);
    const QStringList lines = QString::fromUtf8(readFile(log)).trimmed().split(QLatin1Char('\n'));
    complain(lines.mid(qMax(0, lines.size() - 20)).join(QLatin1Char('\n')));
    return 1;
}

// Stops what the lab started (by pid, then whatever else carries its mark or is left in its
// namespaces) and removes the namespaces, the resolver folder and the lab folder. Runs once.
void Lab::tearDown()
{
    if (folder.isEmpty())
        return;
    for (QProcess* process : {&client, &sessionBus, &service}) {
        if (process->state() != QProcess::NotRunning)
            process->terminate();
    }
    for (QProcess* process : {&client, &sessionBus, &service})
        stop(*process);
    lab::stopProcessesStartedBy(::getpid());
    utm.reset();
    if (peer)
        peer->stop();
    if (pairMade)
        lab::removeNetnsPair(pair);
    if (!clientSocket.isEmpty() && QFileInfo::exists(clientSocket) && !socketAnswers(clientSocket))
        QFile::remove(clientSocket);
    qInstallMessageHandler(nullptr);
    if (utmLog != nullptr)
        std::fclose(utmLog);
    utmLog = nullptr;
    peer.reset();
    pki.reset();
    QDir(folder).removeRecursively();
    folder.clear();
    say(QStringLiteral("Lab removed."));
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() != 1) {
        complain(QStringLiteral("usage: kavro-lab BIN_DIR"));
        return 64;
    }
    if (::geteuid() != 0) {
        complain(QStringLiteral("The lab makes network namespaces: run it as root."));
        return 1;
    }
    // What labs and tests killed outright left (ctest's time-out sends SIGKILL) goes first: a
    // killed lab's service would still hold /tmp/Kavro.
    lab::sweepLeftoversOfKilledRuns();
    if (serviceListens()) {
        complain(QStringLiteral("An agent service already listens on /tmp/Kavro; stop it before starting the lab."));
        return 1;
    }
    // Whatever the lab starts carries its mark, so a later lab finds it should this one be killed.
    lab::markChildrenAsOurs();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalFds) != 0)
        return 1;
    struct sigaction onStop {};
    onStop.sa_handler = onStopSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &onStop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Lab lab(arguments[0]);
    if (!lab.setUp())
        return stopSignal != 0 ? 128 + stopSignal : 1;
    lab.printHowToReachIt();
    return lab.watch();
}
