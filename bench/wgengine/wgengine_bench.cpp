// Benchmark, not a test: TCP throughput through a tunnel whose client side is our engine (behind the
// tun bridge the interop test uses), then through one whose client side is wireguard-go, both against
// wireguard-go in the same pair of namespaces. Prints both rates and their ratio.
//
//   wgengine_bench [seconds per measurement, default 5]
#include "NetnsPair.h"
#include "WireguardPeer.h"
#include "wgengine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 5201;

struct Rates {
    double upload = 0;    // agent to UTM, MB/s
    double download = 0;  // UTM to agent, MB/s
};

sockaddr_in ipv4(const QString &address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    return a;
}

// Sends as fast as it can for the duration; the receiver counts what arrived. MB/s at the receiver.
double transfer(int sender, int receiver, double seconds)
{
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        std::vector<char> chunk(128 * 1024, 'x');
        while (!stop && ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::shutdown(sender, SHUT_WR);
    });
    std::vector<char> buffer(256 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t received = 0;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += uint64_t(n);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    while (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
    }
    sending.join();
    return double(received) / elapsed / 1e6;
}

// One TCP connection from the agent to address:kPort in the UTM namespace, measured both ways.
Rates measure(const lab::NetnsPair &pair, const QString &address, double seconds)
{
    Rates rates;
    const int listener = lab::socketInNamespace(pair.utm, SOCK_STREAM);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in server = ipv4(address, kPort);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0
        || ::listen(listener, 2) != 0) {
        std::fprintf(stderr, "cannot listen on %s\n", qPrintable(address));
        if (listener >= 0)
            ::close(listener);
        return rates;
    }
    for (bool upload : {true, false}) {
        const int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(outgoing, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
            std::perror("connect");
            ::close(outgoing);
            break;
        }
        const int incoming = ::accept(listener, nullptr, nullptr);
        (upload ? rates.upload : rates.download) =
            upload ? transfer(outgoing, incoming, seconds) : transfer(incoming, outgoing, seconds);
        ::close(outgoing);
        ::close(incoming);
    }
    ::close(listener);
    return rates;
}

bool sh(const QString &program, const QStringList &arguments)
{
    QByteArray output;
    if (lab::run(program, arguments, &output))
        return true;
    std::fprintf(stderr, "%s %s: %s\n", qPrintable(program), qPrintable(arguments.join(' ')), output.constData());
    return false;
}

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

bool waitUntilReachable(const QString &address)
{
    return sh("ping", {"-c", "1", "-W", "2", address}) || sh("ping", {"-c", "1", "-W", "5", address});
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
        rates = measure(pair, "10.99.0.1", seconds);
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
        rates = measure(pair, "10.98.0.1", seconds);
    client.terminate();
    stopProcess(client);
    return ok;
}

int benchmark(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const lab::NetnsPair pair = lab::NetnsPair::current();
    if (pair.agent.isEmpty()) {
        std::fprintf(stderr, "wgengine_bench needs root to build its network namespaces\n");
        return 2;
    }
    const double seconds = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 5.0;
    QTemporaryDir folder;
    Rates ours, theirs;
    if (!measureOurs(pair, folder, seconds, ours) || !measureWireguardGo(pair, folder, seconds, theirs))
        return 1;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("TCP throughput over %.0f s per direction, client side: our engine vs wireguard-go\n", seconds);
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
