// Benchmark, not a test: TCP throughput and the client's CPU per GB through a tunnel whose client
// side is ours, against one whose client side is wireguard-go, both to the same peer (wireguard-go
// but with --fast-peer) in the same pair of namespaces; the two alternate round by round and the medians (with min and max) of the
// rates and of their ratios are printed, with the limits of the same run: one TCP stream over the
// bare veth and one core's ChaCha20-Poly1305.
//   default    our engine behind the tun bridge the interop test uses
//   --service  the tunnel the real agent-service builds after authorizing at a test UTM (the whole
//              path: utun device, the service's workers, the engine); also the time from the
//              "authorize" request to the "authorized" state
//   --fast-peer  the service's tunnel against wireguard-go as the client, both to our own batching
//              responder (bench-only, a peer that is not the ceiling)
//   --tls      the service's TLS tunnel (to the test data peer) against the service's WireGuard one
//
//   --debug-log  with a service mode: the service's --debug log from "authorize" to "authorized"
//              on standard error, for each run
//
//   --idle S   with --service or --fast-peer (default 60, 0 for none): in the first round the
//              service's tunnel is first left idle S seconds and the context switches of all the
//              service's threads counted; the resident memory with the tunnel up is read before
//              and after each round's traffic (once the tunnel has been idle 2 s)
//
//   --wireguard-go PATH  the wireguard-go to compare with, as the client and as the peer; may be
//              given more than once. Without it: the one on PATH and, when present, the current
//              one the build names (KAVRO_CURRENT_WIREGUARD_GO). Each is measured in the same
//              rounds, and each table says which version its figures are against.
//
//   --results FILE  a run that succeeds is also appended to FILE (bench/results/wgengine.md keeps
//              them): its date, the core count, the load, the command line and the report
//
//   wgengine_bench [--service | --fast-peer | --tls] [--debug-log] [--idle S] [--wireguard-go PATH]...
//                  [--results FILE] [--rounds N, default 5] [seconds per direction, default 5]
#include "cpu_usage.h"
#include "fast_peer.h"
#include "key_files.h"
#include "NetnsPair.h"
#include "PrivateTmp.h"
#include "results_file.h"
#include "service_tunnel.h"
#include "StopProcess.h"
#include "TimeScale.h"
#include "throughput.h"
#include "WireguardPeer.h"
#include "wgengine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace {

using bench::keyText;
using bench::Rates;
using bench::sh;
using bench::waitUntilReachable;
using bench::writeKey;

// The UTM side of one measurement: wireguard-go admitting the client key own at clientAddress.
bool startPeer(lab::WireguardPeer &peer, const X25519Key &own, const QString &clientAddress)
{
    QString error;
    if (peer.start(&error) && peer.allowPeer(keyText(wgengine_public_key(own)), clientAddress, &error))
        return true;
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return false;
}

void stopProcess(QProcess &process)
{
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Our engine as the client: the tun bridge, against wireguard-go on 10.99.0.1.
bool measureOurs(const lab::NetnsPair &pair, const QTemporaryDir &folder, const QString &wireguardGo, double seconds,
                 Rates &rates)
{
    const QString suffix = QString::number(::getppid());
    lab::WireguardPeer peer(pair.utm, "wbp" + suffix, "10.99.0.1/24", wireguardGo);
    const X25519Key own = wgengine_generate_private_key();
    if (!startPeer(peer, own, "10.99.0.2/32"))
        return false;
    QProcess bridge;
    const QString tun = "wbt" + suffix;
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(WGENGINE_TUN_BRIDGE, {tun, writeKey(folder, "engine.key", keyText(own)), peer.publicKey(),
                                       lab::NetnsPair::UtmAddress, QString::number(lab::WireguardPeer::ListenPort), "0"});
    bool ok = bridge.waitForReadyRead(5000) && bridge.readLine().trimmed() == "ready"
        && sh("ip", {"addr", "add", "10.99.0.2/24", "dev", tun}) && sh("ip", {"link", "set", tun, "mtu", "1420", "up"})
        && waitUntilReachable("10.99.0.1");
    const qint64 pid = bridge.processId();
    if (ok)
        rates = bench::measure(pair, "10.99.0.1", seconds, {pid, 0}, bench::Load::Full);
    bridge.closeWriteChannel();
    stopProcess(bridge);
    return ok;
}

// Where a tunnel's ends are: the client's address with its prefix, the network it routes into the
// tunnel, the peer's address (measured to).
struct TunnelAddresses {
    QString client;
    QString network;
    QString peer;
};

// The wireguard-go program as the client with the key own, its one peer peerKey (process peerPid,
// when known) on the UTM's WireGuard port.
bool measureWireguardGoClient(const lab::NetnsPair &pair, const QTemporaryDir &folder, const QString &program,
                              const X25519Key &own, const QString &peerKey, qint64 peerPid,
                              const TunnelAddresses &addresses, double seconds, Rates &rates)
{
    const QString interfaceName = "wbc" + QString::number(::getppid());
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.setStandardOutputFile(QProcess::nullDevice());
    client.start(program, {"-f", interfaceName});
    const QString socketPath = "/var/run/wireguard/" + interfaceName + ".sock";
    // Right after start() the process is still "starting": only one that ended stops the wait.
    lab::waitUntil([&] { return QFileInfo::exists(socketPath) || client.state() == QProcess::NotRunning; });
    const bool socketMade = QFileInfo::exists(socketPath);
    if (!socketMade)
        std::fprintf(stderr, "%s made no control socket %s\n", qPrintable(program), qPrintable(socketPath));
    const QString endpoint = QString(lab::NetnsPair::UtmAddress) + ":" + QString::number(lab::WireguardPeer::ListenPort);
    bool ok = socketMade
        && sh("wg", {"set", interfaceName, "private-key", writeKey(folder, "client.key", keyText(own)), "peer",
                     peerKey, "endpoint", endpoint, "allowed-ips", addresses.network})
        && sh("ip", {"addr", "add", addresses.client, "dev", interfaceName})
        && sh("ip", {"link", "set", interfaceName, "mtu", "1420", "up"}) && waitUntilReachable(addresses.peer);
    const qint64 pid = client.processId();
    if (ok)
        rates = bench::measure(pair, addresses.peer, seconds, {pid, peerPid}, bench::Load::Full);
    lab::stopProcess(client);
    return ok;
}

// wireguard-go as the client, against the same wireguard-go on 10.98.0.1.
bool measureWireguardGo(const lab::NetnsPair &pair, const QTemporaryDir &folder, const QString &program,
                        double seconds, Rates &rates)
{
    lab::WireguardPeer peer(pair.utm, "wbq" + QString::number(::getppid()), "10.98.0.1/24", program);
    const X25519Key own = wgengine_generate_private_key();
    return startPeer(peer, own, "10.98.0.2/32")
        && measureWireguardGoClient(pair, folder, program, own, peer.publicKey(), 0,
                                    {"10.98.0.2/24", "10.98.0.0/24", "10.98.0.1"}, seconds, rates);
}

// wireguard-go as the client, against our own batching responder (as the service's --fast-peer
// tunnel faces it).
bool measureWireguardGoToFastPeer(const lab::NetnsPair &pair, const QTemporaryDir &folder, const QString &program,
                                  double seconds, Rates &rates)
{
    bench::FastPeer peer(pair);
    if (!peer.start()) {
        std::fprintf(stderr, "our responder did not start\n");
        return false;
    }
    const X25519Key own = wgengine_generate_private_key();
    peer.admit(QString::fromLatin1(keyText(wgengine_public_key(own))));
    return measureWireguardGoClient(
        pair, folder, program, own, peer.publicKey(), peer.processId(),
        {bench::FastPeer::ClientAddress + "/24", bench::FastPeer::Network, bench::FastPeer::Address}, seconds, rates);
}

struct Samples {
    std::vector<double> values;

    void add(double value) { values.push_back(value); }
    bool empty() const { return values.empty(); }
    double median() const
    {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

QByteArray number(const char *format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

QByteArray cell(const Samples &samples, const char *format)
{
    return number(format, samples.median()) + " [" + number(format, samples.min()) + "-" +
           number(format, samples.max()) + "]";
}

struct Metric {
    const char *name;
    std::function<double(const Rates &)> value;
    const char *format;
};

const char Usage[] =
    "Usage: wgengine_bench [--service | --fast-peer | --tls] [--debug-log] [--idle S] [--rounds N]\n"
    "                      [--wireguard-go PATH]... [--results FILE] [SECONDS]\n"
    "Throughput and CPU per GB of one tunnel against another, in network namespaces of its own (root only).\n"
    "  (none)       our engine behind the tun bridge, against wireguard-go\n"
    "  --service    the real agent-service's WireGuard tunnel, against wireguard-go\n"
    "  --fast-peer  the service's tunnel and wireguard-go, both to our batching responder\n"
    "  --tls        the service's TLS tunnel, against its WireGuard tunnel\n"
    "  --debug-log  with a service mode: the service's --debug log of each authorization on stderr\n"
    "  --idle S     with --service or --fast-peer: seconds the tunnel is first left idle (default 60, 0 for none)\n"
    "  --rounds N   rounds, each contender once (default 5)\n"
    "  --wireguard-go PATH  a wireguard-go to compare with, for the client and the peer; may be given more\n"
    "               than once (default: the one on PATH and the build's current one, each that runs)\n"
    "  --results FILE  append a run that succeeds to FILE with its date, cores, load and command line\n"
    "  SECONDS      seconds per direction (default 5)\n"
    "  --help, -h   this text\n";

struct Options {
    bool help = false;
    bool throughService = false;
    bool tls = false;
    bool fastPeer = false;
    bool debugLog = false;
    int rounds = 5;
    double idleSeconds = 60;
    double seconds = 5;
    QStringList wireguardGos;
    QString resultsFile;
};

// The command line; nothing, with the reason in *error, for an option it does not know, a value
// that is not a number or a second SECONDS.
std::optional<Options> parseOptions(int argc, char **argv, QString *error)
{
    Options options;
    bool secondsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const auto number = [&](double *value) {
            bool ok = false;
            if (i + 1 < argc)
                *value = QString::fromLocal8Bit(argv[++i]).toDouble(&ok);
            if (!ok)
                *error = QStringLiteral("%1 needs a number").arg(argument);
            return ok;
        };
        double value = 0;
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--service") {
            options.throughService = true;
        } else if (argument == "--tls") {
            options.tls = true;
        } else if (argument == "--fast-peer") {
            options.fastPeer = true;
        } else if (argument == "--debug-log") {
            options.debugLog = true;
        } else if (argument == "--wireguard-go") {
            if (i + 1 >= argc) {
                *error = QStringLiteral("--wireguard-go needs a path");
                return std::nullopt;
            }
            options.wireguardGos.append(QString::fromLocal8Bit(argv[++i]));
        } else if (argument == "--results") {
            if (i + 1 >= argc) {
                *error = QStringLiteral("--results needs a file");
                return std::nullopt;
            }
            options.resultsFile = QString::fromLocal8Bit(argv[++i]);
        } else if (argument == "--rounds") {
            if (!number(&value))
                return std::nullopt;
            options.rounds = std::max(1, int(value));
        } else if (argument == "--idle") {
            if (!number(&value))
                return std::nullopt;
            options.idleSeconds = std::max(0.0, value);
        } else {
            bool ok = false;
            value = argument.toDouble(&ok);
            if (!ok || secondsGiven) {
                *error = argument.startsWith('-') && !ok ? QStringLiteral("Unknown option '%1'.").arg(argument)
                                                         : QStringLiteral("Unexpected argument '%1'.").arg(argument);
                return std::nullopt;
            }
            secondsGiven = true;
            options.seconds = std::max(1.0, value);
        }
    }
    return options;
}

const Metric metrics[] = {
    {"upload Gbit/s", [](const Rates &r) { return r.upload * 8 / 1000; }, "%.2f"},
    {"download Gbit/s", [](const Rates &r) { return r.download * 8 / 1000; }, "%.2f"},
    {"upload CPU-s/GB", [](const Rates &r) { return r.uploadCpu; }, "%.2f"},
    {"download CPU-s/GB", [](const Rates &r) { return r.downloadCpu; }, "%.2f"},
};
constexpr size_t MetricCount = sizeof metrics / sizeof metrics[0];

// Where the cores went in one kind of interval, over the rounds.
struct CoreSamples {
    Samples busy, softirq, pressure, clientCores, clientWaiting, clientBusiest, peerCores, peerWaiting, peerBusiest,
        ends;

    void add(const bench::CoreUse &use)
    {
        if (use.machineBusy < 0)
            return;
        busy.add(use.machineBusy);
        softirq.add(use.softirq);
        pressure.add(use.pressure);
        clientCores.add(use.client.cores);
        clientWaiting.add(use.client.waiting);
        clientBusiest.add(use.client.busiest);
        peerCores.add(use.peer.cores);
        peerWaiting.add(use.peer.waiting);
        peerBusiest.add(use.peer.busiest);
        ends.add(use.ends.cores);
    }

    void printRow(const char *name) const
    {
        if (busy.empty())
            return;
        const auto process = [](const Samples &cores, const Samples &waiting, const Samples &busiest) {
            return cores.median() < 0 ? QByteArray("-")
                                      : number("%.2f", cores.median()) + " / " + number("%.2f", waiting.median()) +
                                            " / " + number("%.2f", busiest.median());
        };
        std::printf("| %-24s | %5.2f (%4.2f) | %5.0f | %-18s | %-18s | %5.2f |\n", name, busy.median(), softirq.median(),
                    pressure.median(), process(clientCores, clientWaiting, clientBusiest).constData(),
                    process(peerCores, peerWaiting, peerBusiest).constData(), ends.median());
    }
};

// The four kinds of interval of one contender.
struct CoreTable {
    CoreSamples oneUp, oneDown, fourUp, fourDown;

    void add(const Rates &rates)
    {
        oneUp.add(rates.oneUp);
        oneDown.add(rates.oneDown);
        fourUp.add(rates.fourUp);
        fourDown.add(rates.fourDown);
    }

    void printRows(const QByteArray &contender) const
    {
        oneUp.printRow(contender + ", one up");
        oneDown.printRow(contender + ", one down");
        fourUp.printRow(contender + ", four up");
        fourDown.printRow(contender + ", four down");
    }
};

// One side-by-side comparison over the rounds: ours against one contender.
struct Comparison {
    CoreTable oursCores, theirsCores;
    Samples ours[MetricCount], theirs[MetricCount], ratios[MetricCount];
    Samples oursFour, theirsFour, oursRtt, theirsRtt, oursDrop, theirsDrop;
    Samples oursFourUp, oursFourDown, oursFourOverOne;
    Samples oursAnswered, theirsAnswered, oursLost, theirsLost;

    void add(const Rates &a, const Rates &b)
    {
        oursFour.add((a.fourUpload + a.fourDownload) / 2 * 8 / 1000);
        oursFourUp.add(a.fourUpload * 8 / 1000);
        oursFourDown.add(a.fourDownload * 8 / 1000);
        oursFourOverOne.add(a.upload + a.download > 0 ? (a.fourUpload + a.fourDownload) / (a.upload + a.download) : 0);
        theirsFour.add((b.fourUpload + b.fourDownload) / 2 * 8 / 1000);
        oursRtt.add(a.p99RttMs);
        theirsRtt.add(b.p99RttMs);
        oursAnswered.add(a.p99AnsweredRttMs);
        theirsAnswered.add(b.p99AnsweredRttMs);
        oursLost.add(a.pingLostPercent);
        theirsLost.add(b.pingLostPercent);
        oursDrop.add(a.peerDropPercent);
        theirsDrop.add(b.peerDropPercent);
        oursCores.add(a);
        theirsCores.add(b);
        for (size_t m = 0; m < MetricCount; ++m) {
            const double x = metrics[m].value(a), y = metrics[m].value(b);
            ours[m].add(x);
            theirs[m].add(y);
            ratios[m].add(y > 0 ? x / y : 0);
        }
    }

    void print(const char *oursName, const char *theirsColumn, const char *theirsName, const Rates &veth) const
    {
        std::printf("| %-18s | %-24s | %-24s | %-22s |\n", "", oursName, theirsColumn, "ratio");
        std::printf("|%s|%s|%s|%s|\n", QByteArray(20, '-').constData(), QByteArray(26, '-').constData(),
                    QByteArray(26, '-').constData(), QByteArray(24, '-').constData());
        for (size_t m = 0; m < MetricCount; ++m)
            std::printf("| %-18s | %-24s | %-24s | %-22s |\n", metrics[m].name,
                        cell(ours[m], metrics[m].format).constData(), cell(theirs[m], metrics[m].format).constData(),
                        cell(ratios[m], "%.2f").constData());
        if (veth.upload > 0 && veth.download > 0)
            std::printf("one stream vs veth: up %.2f down %.2f\n", ours[0].median() * 1000 / 8 / veth.upload,
                        ours[1].median() * 1000 / 8 / veth.download);
        std::printf("four streams: ours %.2f Gbit/s, %s %.2f Gbit/s (mean of both directions; ours up %.2f, down %.2f, "
                    "%.2fx our one stream in the same round)\n",
                    oursFour.median(), theirsName, theirsFour.median(), oursFourUp.median(), oursFourDown.median(),
                    oursFourOverOne.median());
        std::printf("p99 RTT under load: ours %.2f ms, %s %.2f ms (ping every 20 ms while one stream uploads, a lost "
                    "ping counting as 1000 ms; pings lost %.1f%% and %.1f%%, p99 of the answered ones %.2f and %.2f ms; "
                    "the peer's side dropped %.1f%% and %.1f%% of the datagrams for a full receive buffer)\n",
                    oursRtt.median(), theirsName, theirsRtt.median(), oursLost.median(), theirsLost.median(),
                    oursAnswered.median(), theirsAnswered.median(), oursDrop.median(), theirsDrop.median());
        std::printf("where the cores went (medians, %ld cores online): machine busy (softirq) in cores, CPU pressure "
                    "(%% of the time some task waited for a core); client and peer: cores running / cores' worth "
                    "runnable but waiting / busiest thread; the streams' own ends in cores\n",
                    ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("| %-24s | %-12s | %-5s | %-18s | %-18s | %-5s |\n", "", "busy", "press", "client", "peer", "ends");
        std::printf("|%s|%s|%s|%s|%s|%s|\n", QByteArray(26, '-').constData(), QByteArray(14, '-').constData(),
                    QByteArray(7, '-').constData(), QByteArray(20, '-').constData(), QByteArray(20, '-').constData(),
                    QByteArray(7, '-').constData());
        oursCores.printRows("ours");
        theirsCores.printRows(theirsName);
    }
};

// A wireguard-go to compare with, and what its --version says.
struct WireguardGo {
    QString program;
    QString version;
};

// The version line wireguard-go prints ("wireguard-go v0.0.20250522"), empty when it does not run.
QString versionOf(const QString &program)
{
    QProcess process;
    process.start(program, {"--version"});
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).section('\n', 0, 0).trimmed();
}

// The programs named with --wireguard-go, or the one on PATH and the build's current one.
bool chooseWireguardGos(QStringList programs, std::vector<WireguardGo> &chosen)
{
    const bool named = !programs.isEmpty();
    if (!named) {
        if (const QString onPath = QStandardPaths::findExecutable("wireguard-go"); !onPath.isEmpty())
            programs.append(onPath);
        if (QFileInfo(KAVRO_CURRENT_WIREGUARD_GO).isExecutable())
            programs.append(KAVRO_CURRENT_WIREGUARD_GO);
    }
    QStringList seen;
    for (const QString &program : programs) {
        const QString canonical = QFileInfo(program).canonicalFilePath();
        if (seen.contains(canonical))
            continue;
        seen.append(canonical);
        const QString version = versionOf(program);
        if (version.isEmpty()) {
            std::fprintf(stderr, "%s does not run as wireguard-go\n", qPrintable(program));
            if (named)
                return false;
            continue;
        }
        chosen.push_back({QFileInfo(program).absoluteFilePath(), version});
    }
    if (chosen.empty())
        std::fprintf(stderr, "no wireguard-go to compare with\n");
    return !chosen.empty();
}

int benchmark(int argc, char **argv)
{
    QString parseError;
    const std::optional<Options> options = parseOptions(argc, argv, &parseError);
    if (!options)
        return 2;
    const bool throughService = options->throughService;
    const bool tls = options->tls;
    const bool fastPeer = options->fastPeer;
    const bool debugLog = options->debugLog;
    const int rounds = options->rounds;
    const double idleSeconds = options->idleSeconds;
    const double seconds = options->seconds;
    std::vector<WireguardGo> wireguardGos;
    if (!chooseWireguardGos(options->wireguardGos, wireguardGos))
        return 2;
    // The TLS comparison is between the service's own tunnels: one wireguard-go peer is enough.
    if (tls)
        wireguardGos.resize(1);

    QString error;
    // The service's socket "/tmp/Kavro" must be this run's own; before any thread exists.
    if ((throughService || tls || fastPeer) && !lab::enterPrivateTmp(&error)) {
        std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));
        return 2;
    }
    QCoreApplication application(argc, argv);
    const lab::NetnsPair pair = lab::NetnsPair::current();
    if (pair.agent.isEmpty()) {
        std::fprintf(stderr, "wgengine_bench needs root to build its network namespaces\n");
        return 2;
    }
    QTemporaryDir folder;
    // What our runs show of the service's idle tunnel and memory.
    Samples idleWakeups, idleMainWakeups, rss, rssAfter, trafficGb;
    bool idleWanted = (throughService || fastPeer) && idleSeconds > 0;
    // Contenders take the wireguard-go of their comparison, which some of them ignore.
    using VersionedContender = std::function<bool(const QString &wireguardGo, Rates &, double &authorizeMs)>;
    auto service = [&, seconds, debugLog](bench::ServiceTunnel kind, bool sampled) {
        return VersionedContender([&, seconds, kind, debugLog, sampled](const QString &wireguardGo, Rates &rates,
                                                                        double &authorizeMs) {
            bench::ServiceRun run;
            run.debugLog = debugLog;
            run.wireguardGo = wireguardGo;
            run.idleSeconds = sampled && idleWanted ? idleSeconds : 0;
            const bool ok = bench::measureThroughService(pair, AGENT_SERVICE, kind, seconds, run);
            rates = run.rates;
            authorizeMs = run.authorizeMs;
            if (sampled) {
                idleWanted = false;
                if (run.idleWakeupsPerSecond >= 0) {
                    idleWakeups.add(run.idleWakeupsPerSecond);
                    idleMainWakeups.add(run.idleMainThreadWakeupsPerSecond);
                }
                rss.add(run.rssMb);
                rssAfter.add(run.rssAfterTrafficMb);
                trafficGb.add((rates.upload + rates.download) * seconds / 1000);
            }
            return ok;
        });
    };
    const VersionedContender wireguardGo = [&](const QString &program, Rates &rates, double &) {
        return measureWireguardGo(pair, folder, program, seconds, rates);
    };
    const VersionedContender wireguardGoToFastPeer = [&](const QString &program, Rates &rates, double &) {
        return measureWireguardGoToFastPeer(pair, folder, program, seconds, rates);
    };
    const VersionedContender engine = [&](const QString &program, Rates &rates, double &) {
        return measureOurs(pair, folder, program, seconds, rates);
    };
    const VersionedContender ours = tls        ? service(bench::ServiceTunnel::Tls, false)
                                    : fastPeer ? service(bench::ServiceTunnel::FastPeer, true)
                                    : throughService ? service(bench::ServiceTunnel::Wireguard, true)
                                                     : engine;
    const VersionedContender theirs = tls        ? service(bench::ServiceTunnel::Wireguard, false)
                                      : fastPeer ? wireguardGoToFastPeer
                                                 : wireguardGo;
    // Against our own responder (or in the TLS comparison) our side does not depend on the
    // wireguard-go compared with: it runs once a round and faces each of them.
    const bool oursPerVersion = !fastPeer && !tls;
    const char *oursName = tls ? "TLS tunnel" : fastPeer ? "service, our peer" : throughService ? "service" : "our engine";
    const char *theirsName = tls ? "WireGuard tunnel" : "wireguard-go";
    const char *theirsColumn = fastPeer ? "wireguard-go, our peer" : theirsName;

    const Rates veth = bench::measure(pair, QString::fromLatin1(lab::NetnsPair::UtmAddress), seconds);
    const double chacha = bench::opensslChaChaPolyRate();

    const size_t versions = wireguardGos.size();
    std::vector<Comparison> comparisons(versions);
    Samples authorize;
    for (int round = 0; round < rounds; ++round) {
        // Each comparison's two runs, one comparison after the other; every other round in the
        // reverse order, which spreads a drift in the machine's load over all of them.
        struct Run {
            bool ours;
            size_t version;
        };
        std::vector<Run> order;
        for (size_t v = 0; v < versions; ++v) {
            if (oursPerVersion || v == 0)
                order.push_back({true, v});
            order.push_back({false, v});
        }
        if (round % 2 == 1)
            std::reverse(order.begin(), order.end());
        std::vector<Rates> oursRates(versions), theirsRates(versions);
        for (const Run &run : order) {
            double authorizeMs = 0;
            const QString &program = wireguardGos[run.version].program;
            if (!(run.ours ? ours(program, oursRates[run.version], authorizeMs)
                           : theirs(program, theirsRates[run.version], authorizeMs)))
                return 1;
            if (run.ours)
                authorize.add(authorizeMs);
        }
        for (size_t v = 0; v < versions; ++v)
            comparisons[v].add(oursRates[oursPerVersion ? v : 0], theirsRates[v]);
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    std::printf("%d rounds of %.0f s per direction, one TCP stream (cubic); median [min-max]\n", rounds, seconds);
    std::printf("limits: bare veth %.2f Gbit/s, ChaCha20-Poly1305 on one core %.0f MB/s (openssl speed, 1420 bytes)\n",
                veth.upload * 8 / 1000, chacha);
    for (size_t v = 0; v < versions; ++v) {
        std::printf("%s %s (%s):\n", tls ? "WireGuard tunnel's peer:" : "against", qPrintable(wireguardGos[v].version),
                    qPrintable(wireguardGos[v].program));
        comparisons[v].print(oursName, theirsColumn, theirsName, veth);
    }
    if (throughService || fastPeer)
        std::printf("authorize -> authorized: %s ms\n", cell(authorize, "%.0f").constData());
    if (!idleWakeups.empty())
        std::printf("idle wake-ups per second (tunnel up): %.2f (over %.0f s, client connected; Qt main thread %.2f, "
                    "other threads %.2f)\n",
                    idleWakeups.median(), idleSeconds, idleMainWakeups.median(),
                    idleWakeups.median() - idleMainWakeups.median());
    if (!rss.empty())
        std::printf("RSS with the tunnel up: %.1f MB (after %.1f GB: %.1f MB; largest %.1f MB)\n", rss.median(),
                    trafficGb.median(), rssAfter.median(), rssAfter.max());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Read before any namespace is made: help or a wrong command line starts nothing.
    QString error;
    const std::optional<Options> options = parseOptions(argc, argv, &error);
    if (!options) {
        std::fprintf(stderr, "wgengine_bench: %s\n%s", qPrintable(error), Usage);
        return 2;
    }
    if (options->help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    // Only the first process, outside the namespaces the run makes, keeps the results file: it
    // is opened where it was named, and the run in the namespace prints into the caught output.
    if (options->resultsFile.isEmpty() || !lab::NetnsPair::current().agent.isEmpty())
        return lab::runInsideAgentNamespace(argc, argv, benchmark);
    QStringList command{QFileInfo(QString::fromLocal8Bit(argv[0])).fileName()};
    for (int i = 1; i < argc; ++i)
        command.append(QString::fromLocal8Bit(argv[i]));
    bench::ResultsRecorder results(options->resultsFile, command);
    if (!results.start(&error)) {
        std::fprintf(stderr, "wgengine_bench: %s\n", qPrintable(error));
        return 2;
    }
    const int status = lab::runInsideAgentNamespace(argc, argv, benchmark);
    if (!results.finish(status == 0, &error)) {
        std::fprintf(stderr, "wgengine_bench: %s\n", qPrintable(error));
        return 1;
    }
    return status;
}
