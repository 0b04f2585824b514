// Our engine against wireguard-go configured by wg: a handshake, pings and a TCP transfer both
// ways through a tun device, and statistics that show them. Runs inside namespaces of its own.
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "wgengine.h"
#include "WireguardPeer.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr char kPeerAddress[] = "10.99.0.1";
constexpr char kOwnAddress[] = "10.99.0.2";
constexpr uint16_t kTcpPort = 5201;
// 2 << 20 is 2097152 bytes, 2 MiB in each direction.
constexpr qsizetype kTransferSize = 2 << 20;

// The defaults stand for no answer: a reading that fails leaves sinceHandshake and rtt at -1,
// which the range checks in the ping test reject.
struct BridgeStats {
    qint64 sinceHandshake = -1;
    quint64 tx = 0;
    quint64 rx = 0;
    float loss = 0;
    int rtt = -1;
};

// i * 7 alone repeats every 256 bytes; i >> 11 adds one more every 2048, so a block lost or moved
// within the stream shows. With seed 1, byte 0 is 1, byte 1 is 8 and byte 2048 is 2. The seeds of
// the two directions differ by one, so their bytes differ at every position.
QByteArray pattern(qsizetype size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 + (i >> 11));
    return data;
}

// Bounds each blocking call to 15 seconds, so a dead tunnel fails the test instead of hanging it.
// On Linux the receive timeout also covers accept and the send timeout covers connect.
void setTimeouts(int fd)
{
    const timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool sendAll(int fd, const QByteArray &data)
{
    for (qsizetype done = 0; done < data.size();) {
        // send may take only a part, so the loop goes on from done. MSG_NOSIGNAL turns a closed
        // connection into an error return; without it SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// End of stream, a timeout and an error all end the loop early, and the result is then shorter
// than size. The caller has to compare the length.
QByteArray receiveAll(int fd, qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, data.data() + done, size_t(size - done), 0);
        if (n <= 0)
            break;
        done += n;
    }
    // Cuts off the tail that was never written, as the array starts uninitialized.
    data.truncate(done);
    return data;
}

sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Two numbers per line after the peer's key, as "wg show IF transfer" and "latest-handshakes" print.
QList<quint64> wgShow(const QString &interfaceName, const QString &what)
{
    QByteArray output;
    lab::run("wg", {"show", interfaceName, what}, &output);
    QList<quint64> values;
    // simplified turns tabs and the final newline into single spaces. Field 0 is the key, which
    // the loop skips, so this suits an interface with one peer. Empty output gives an empty list,
    // which the callers catch by its size.
    const QList<QByteArray> fields = output.simplified().split(' ');
    for (qsizetype i = 1; i < fields.size(); ++i)
        values.append(fields[i].toULongLong());
    return values;
}

}  // namespace

// Qt Test runs the slots in the order declared, with initTestCase first and cleanupTestCase last.
// Both tests use the one tunnel built there, so counters carry over from one to the next.
class TestWgEngineInterop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void handshakeAndPingsBothWays();
    void tcpTransferBothWays();

private:
    BridgeStats bridgeStats();

    lab::NetnsPair pair;
    std::unique_ptr<lab::WireguardPeer> peer;
    QString peerInterface;
    QTemporaryDir folder;
    QProcess bridge;
};

// The order matters: the peer starts first because the bridge needs its public key, and it learns
// our key before the bridge runs, so that it can answer the first initiation.
void TestWgEngineInterop::initTestCase()
{
    pair = lab::NetnsPair::current();
    KAVRO_REQUIRE(!pair.agent.isEmpty(), "needs root to build network namespaces");
    peerInterface = "wgi" + QString::number(::getppid());
    peer = std::make_unique<lab::WireguardPeer>(pair.utm, peerInterface, QString(kPeerAddress) + "/24");
    QString error;
    QVERIFY2(peer->start(&error), qPrintable(error));

    const X25519Key own = wgengine_generate_private_key();
    char *privateText = wgengine_key_to_base64(own);
    char *publicText = wgengine_key_to_base64(wgengine_public_key(own));
    // The byte arrays hold copies, so the texts can go back to the engine at once.
    const QByteArray privateKey(privateText), publicKey(publicText);
    wgengine_free_key_text(privateText);
    wgengine_free_key_text(publicText);

    // wg derives the same public key from our private key.
    QProcess pubkey;
    pubkey.start("wg", {"pubkey"});
    pubkey.write(privateKey + "\n");
    // Ends the input, so that wg does not wait for more.
    pubkey.closeWriteChannel();
    QVERIFY(pubkey.waitForFinished(lab::scaledMs(5000)));
    QCOMPARE(pubkey.readAllStandardOutput().trimmed(), publicKey);
    QVERIFY2(peer->allowPeer(QString::fromLatin1(publicKey), QString(kOwnAddress) + "/32", &error), qPrintable(error));

    QFile keyFile(folder.filePath("private.key"));
    QVERIFY(keyFile.open(QIODevice::WriteOnly));
    // Set before the key is written, so the file holds no key while it still has default
    // permissions.
    keyFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    keyFile.write(privateKey + "\n");
    // Closing flushes the buffered key to disk before the bridge is told to read it.
    keyFile.close();

    const QString tun = "wgt" + QString::number(::getppid());
    // Standard output stays a private channel for "ready" and the statistics; errors go straight
    // to the test's own error output.
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(WGENGINE_TUN_BRIDGE, {tun, keyFile.fileName(), QString::fromLatin1(peer->publicKey().toLatin1()),
                                       lab::NetnsPair::UtmAddress, QString::number(lab::WireguardPeer::ListenPort), "0"});
    // Nothing here creates the tun device but the bridge, so the ip commands below must wait for
    // its "ready".
    QVERIFY(bridge.waitForReadyRead(lab::scaledMs(5000)));
    QCOMPARE(bridge.readLine().trimmed(), QByteArray("ready"));
    QByteArray output;
    QVERIFY2(lab::run("ip", {"addr", "add", QString(kOwnAddress) + "/24", "dev", tun}, &output), output.constData());
    QVERIFY2(lab::run("ip", {"link", "set", tun, "mtu", "1420", "up"}, &output), output.constData());
}

// Runs even when initTestCase stopped halfway, hence the checks for a bridge that is not running
// and a peer never made. The bridge is asked to end by closing its input and killed only if it
// stays.
void TestWgEngineInterop::cleanupTestCase()
{
    if (bridge.state() != QProcess::NotRunning) {
        bridge.closeWriteChannel();
        if (!bridge.waitForFinished(lab::scaledMs(3000))) {
            bridge.kill();
            bridge.waitForFinished(lab::scaledMs(3000));
        }
    }
    if (peer)
        peer->stop();
}

// One request line, one reply line. The wait also pushes the request out, as no event loop runs
// here. A timeout or a line of another form returns the defaults.
BridgeStats TestWgEngineInterop::bridgeStats()
{
    bridge.write("stats\n");
    BridgeStats stats;
    if (!bridge.waitForReadyRead(lab::scaledMs(3000)))
        return stats;
    const QList<QByteArray> fields = bridge.readLine().simplified().split(' ');
    // Filled by position, so the fields of BridgeStats must keep the order of the reply: "stats 3
    // 1000 900 0 12" gives 3 seconds, 1000 sent, 900 received, no loss and 12 for rtt.
    if (fields.size() == 6 && fields[0] == "stats")
        stats = {fields[1].toLongLong(), fields[2].toULongLong(), fields[3].toULongLong(), fields[4].toFloat(), fields[5].toInt()};
    return stats;
}

void TestWgEngineInterop::handshakeAndPingsBothWays()
{
    QByteArray output;
    // This first packet into the tun device is what starts the handshake.
    QVERIFY2(lab::run("ping", {"-c", "3", "-i", "0.2", "-W", "3", kPeerAddress}, &output, 15000), output.constData());
    QVERIFY2(lab::run("ip", {"netns", "exec", pair.utm, "ping", "-c", "3", "-i", "0.2", "-W", "3", kOwnAddress}, &output, 15000),
             output.constData());

    const BridgeStats stats = bridgeStats();
    QVERIFY(stats.sinceHandshake >= 0 && stats.sinceHandshake < 10);
    QVERIFY(stats.rtt >= 0 && stats.rtt < 1000);
    // Initiation and six echo packets out; response and six echo packets in. The confirmation is
    // a keep-alive only when no packet waited for the handshake: under load the first echo
    // request can be queued before the response arrives and confirms it instead.
    const QByteArray counted = QByteArray::number(stats.tx) + " bytes out, " + QByteArray::number(stats.rx) + " in";
    // A ping is 84 bytes with its headers, padded to 96, plus 32 of transport overhead: 128. With
    // the 148-byte initiation that makes at least 916 out, and with the 92-byte response 860 in. A
    // keep-alive may add to it.
    QVERIFY2(stats.tx >= 148 + 6 * 128, counted.constData());
    QVERIFY2(stats.rx >= 92 + 6 * 128, counted.constData());
    QCOMPARE(stats.loss, 0.0f);
    const QList<quint64> handshakes = wgShow(peerInterface, "latest-handshakes");
    QCOMPARE(handshakes.size(), 1);
    // wg prints 0 for a peer that has had no handshake.
    QVERIFY(handshakes[0] > 0);
}

void TestWgEngineInterop::tcpTransferBothWays()
{
    // The pings are already counted, so this test compares differences.
    const BridgeStats before = bridgeStats();
    const QList<quint64> peerBefore = wgShow(peerInterface, "transfer");
    QCOMPARE(peerBefore.size(), 2);

    // A socket stays in the namespace it was created in, so this process can listen on the peer's
    // address without moving there.
    const int listener = lab::socketInNamespace(pair.utm, SOCK_STREAM);
    QVERIFY(listener >= 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in server = ipv4(kPeerAddress, kTcpPort);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(client);
    setTimeouts(listener);
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    QVERIFY(::connect(client, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    QVERIFY(accepted >= 0);
    setTimeouts(accepted);

    // Both directions at once: each side sends from one thread while the other end reads.
    const QByteArray up = pattern(kTransferSize, 1), down = pattern(kTransferSize, 2);
    // Written by the threads and read only after join. No QVERIFY may stand between the starts and
    // the joins: it returns on failure, and destroying a thread not yet joined terminates the
    // process.
    bool upSent = false, downSent = false;
    // shutdown gives the reader an end of stream, so after a failed send it stops at once instead
    // of waiting for its timeout.
    std::thread clientSender([&] { upSent = sendAll(client, up); ::shutdown(client, SHUT_WR); });
    std::thread serverSender([&] { downSent = sendAll(accepted, down); ::shutdown(accepted, SHUT_WR); });
    QByteArray receivedUp, receivedDown;
    std::thread serverReader([&] { receivedUp = receiveAll(accepted, kTransferSize); });
    receivedDown = receiveAll(client, kTransferSize);
    clientSender.join();
    serverSender.join();
    serverReader.join();
    ::close(client);
    ::close(accepted);
    QVERIFY(upSent && downSent);
    QCOMPARE(receivedUp.size(), kTransferSize);
    QCOMPARE(receivedDown.size(), kTransferSize);
    QVERIFY(receivedUp == up);
    QVERIFY(receivedDown == down);

    const BridgeStats after = bridgeStats();
    // Headers and tags come on top, so the payload is only a lower bound.
    QVERIFY(after.tx - before.tx >= quint64(kTransferSize));
    QVERIFY(after.rx - before.rx >= quint64(kTransferSize));
    const QList<quint64> peerAfter = wgShow(peerInterface, "transfer");
    QCOMPARE(peerAfter.size(), 2);
    QVERIFY(peerAfter[0] - peerBefore[0] >= quint64(kTransferSize));  // received by the peer
    QVERIFY(peerAfter[1] - peerBefore[1] >= quint64(kTransferSize));  // sent by the peer
}

int main(int argc, char **argv)
{
    // The application and the test object are made inside the callback, so the processes and
    // sockets they open belong to the namespace it runs in.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char **arguments) {
        QCoreApplication application(count, arguments);
        TestWgEngineInterop test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_wgengine_interop.moc"
