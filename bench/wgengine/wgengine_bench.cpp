// Benchmark, not a test: TCP throughput through a tunnel whose client side is our engine (behind the
// tun bridge the interop test uses), then through one whose client side is wireguard-go, both against
// wireguard-go in the same pair of namespaces. Prints both rates and their ratio.
// With --service the first tunnel is the one the real agent-service builds after authorizing at a
// test UTM (the whole path: utun device, the service's three workers, the engine).
//
//   wgengine_bench [--service] [seconds per measurement, default 5]
#include "NetnsPair.h"
#include "PrivateTmp.h"
#include "service_tunnel.h"
#include "throughput.h"
#include "WireguardPeer.h"
#include "wgengine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

using bench::Rates;
using bench::sh;
using bench::waitUntilReachable;

QByteArray keyText(const X25519Key &key)
{
    char *text = wgengine_key_to_base64(key);
    QByteArray result(text);
    wgengine_free_key_text(text);
    return result;
}

QString writeKey(const QTemporaryDir &folder, const QString &name, const QByteArray &key)
{
    QFile file(folder.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(key + "\n");
    return file.fileName();
}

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
bool measureOurs(const lab::NetnsPair &pair, const QTemporaryDir &folder, double seconds, Rates &rates)
{
    const QString suffix = QString::number(::getppid());
    lab::WireguardPeer peer(pair.utm, "wbp" + suffix, "10.99.0.1/24");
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
    if (ok)
        rates = bench::measure(pair, "10.99.0.1", seconds);
    bridge.closeWriteChannel();
    stopProcess(bridge);
    return ok;
}

// wireguard-go as the client, against wireguard-go on 10.98.0.1.
bool measureWireguardGo(const lab::NetnsPair &pair, const QTemporaryDir &folder, double seconds, Rates &rates)
{
    const QString suffix = QString::number(::getppid());
    lab::WireguardPeer peer(pair.utm, "wbq" + suffix, "10.98.0.1/24");
    const X25519Key own = wgengine_generate_private_key();
    if (!startPeer(peer, own, "10.98.0.2/32"))
        return false;
    const QString interfaceName = "wbc" + suffix;
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.setStandardOutputFile(QProcess::nullDevice());
    client.start("wireguard-go", {"-f", interfaceName});
    const QString socketPath = "/var/run/wireguard/" + interfaceName + ".sock";
    QDeadlineTimer deadline(5000);
    while (!QFileInfo::exists(socketPath) && !deadline.hasExpired())
        QThread::msleep(20);
    const QString endpoint = QString(lab::NetnsPair::UtmAddress) + ":" + QString::number(lab::WireguardPeer::ListenPort);
    bool ok = QFileInfo::exists(socketPath)
        && sh("wg", {"set", interfaceName, "private-key", writeKey(folder, "client.key", keyText(own)), "peer",
                     peer.publicKey(), "endpoint", endpoint, "allowed-ips", "10.98.0.0/24"})
        && sh("ip", {"addr", "add", "10.98.0.2/24", "dev", interfaceName})
        && sh("ip", {"link", "set", interfaceName, "mtu", "1420", "up"}) && waitUntilReachable("10.98.0.1");
    if (ok)
        rates = bench::measure(pair, "10.98.0.1", seconds);
    client.terminate();
    stopProcess(client);
    return ok;
}

int benchmark(int argc, char **argv)
{
    const bool throughService = argc > 1 && QByteArray(argv[1]) == "--service";
    QString error;
    // The service's socket "/tmp/Kavro" must be this run's own; before any thread exists.
    if (throughService && !lab::enterPrivateTmp(&error)) {
        std::fprintf(stderr, "no private /tmp: %s\n", qPrintable(error));
        return 2;
    }
    QCoreApplication application(argc, argv);
    const lab::NetnsPair pair = lab::NetnsPair::current();
    if (pair.agent.isEmpty()) {
        std::fprintf(stderr, "wgengine_bench needs root to build its network namespaces\n");
        return 2;
    }
    const int secondsArgument = throughService ? 2 : 1;
    const double seconds = argc > secondsArgument ? std::max(1.0, QByteArray(argv[secondsArgument]).toDouble()) : 5.0;
    QTemporaryDir folder;
    Rates ours, theirs;
    const bool measured = throughService ? bench::measureThroughService(pair, AGENT_SERVICE, seconds, ours)
                                         : measureOurs(pair, folder, seconds, ours);
    if (!measured || !measureWireguardGo(pair, folder, seconds, theirs))
        return 1;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("TCP throughput over %.0f s per direction, client side: %s vs wireguard-go\n", seconds,
                throughService ? "the agent service's tunnel" : "our engine");
    std::printf("upload   %9.1f MB/s  %9.1f MB/s  ratio %.2f\n", ours.upload, theirs.upload, ratio(ours.upload, theirs.upload));
    std::printf("download %9.1f MB/s  %9.1f MB/s  ratio %.2f\n", ours.download, theirs.download,
                ratio(ours.download, theirs.download));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return lab::runInsideAgentNamespace(argc, argv, benchmark);
}
