// The TLS packet tunnel against the test data server (tests/tlspeer) in network namespaces of
// its own: real tun devices, real TLS with a client certificate, real routes and DNS change.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "ChangeRecord.h"
#include "EchoTransfer.h"
#include "LabTestMain.h"
#include "LogCapture.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "Prerequisite.h"
#include "ProcessExecutor.h"
#include "TimeScale.h"
#include "TLSConnectionManager.h"
#include "TlsDataPeer.h"
#include "x509cert.h"

namespace {

// The port also names the peer's tun device through peerTun(), so two peers that run at the same
// time must not share one. The main peer keeps running while other tests start theirs.
constexpr quint16 PeerPort = 4443;
constexpr quint16 FragmentingPeerPort = 4444;
constexpr quint16 ClosingPeerPort = 4445;
// No data peer listens here: silentServer() binds this port with a bare socket.
constexpr quint16 SilentPort = 4446;
constexpr quint16 FrozenPeerPort = 4447;
constexpr quint16 BurstPeerPort = 4448;
constexpr quint16 DatagramPeerPort = 4449;
constexpr quint16 PingingPeerPort = 4450;
constexpr quint16 RebuiltPeerPort = 4451;
// The UDP port of the test's own socket on the client's end of the tunnel. EchoPort, in contrast,
// is on the peer's end and is handed to each peer by startPeer().
constexpr quint16 DatagramPort = 9999;
constexpr quint16 EchoPort = 7070;
// One name serves as the tunnel object's "host", the peers' --server-name and the name in the
// server certificate. The mismatch tests change one of these and leave the others, so the three
// must stay equal here.
constexpr char const* UtmHost = "utm.test";
constexpr char const* TunnelDns = "10.98.0.53";

// Each peer has a tun network of its own in the UTM's namespace.
struct PeerNetwork {
    // The addresses carry no prefix; tunnelObject() and startPeer() append "/24", so net has to be
    // the /24 that holds both. The tests also find a tunnel's utun by its clientAddress.
    QString peerAddress;
    QString clientAddress;
    QString net;
};
PeerNetwork const MainNetwork{"10.98.0.1", "10.98.0.2", "10.98.0.0/24"};
PeerNetwork const FragmentingNetwork{"10.97.0.1", "10.97.0.2", "10.97.0.0/24"};
PeerNetwork const ClosingNetwork{"10.96.0.1", "10.96.0.2", "10.96.0.0/24"};
PeerNetwork const FrozenNetwork{"10.94.0.1", "10.94.0.2", "10.94.0.0/24"};
PeerNetwork const BurstNetwork{"10.93.0.1", "10.93.0.2", "10.93.0.0/24"};
PeerNetwork const DatagramNetwork{"10.92.0.1", "10.92.0.2", "10.92.0.0/24"};
PeerNetwork const PingingNetwork{"10.91.0.1", "10.91.0.2", "10.91.0.0/24"};
PeerNetwork const RebuiltNetwork{"10.90.0.1", "10.90.0.2", "10.90.0.0/24"};

// What a tunnel may change in the agent's namespace; equal before and after one.
QString networkState()
{
    // The stored record is turned into compact JSON text, so a record left behind by a tunnel
    // shows up as a plain difference between two states.
    auto recorded = [](QString const& name) {
        return QString::fromUtf8(QJsonDocument(ChangeRecord(name).read()).toJson(QJsonDocument::Compact));
    };
    // "ip" complains on its error output about links whose peer namespace another test just
    // removed; that is not this namespace's state.
    QString const links = lab::commandOutput("ip", {"-o", "link", "show"})
                              .remove(QRegularExpression("^Error: .*\\n", QRegularExpression::MultilineOption))
                              .remove(QRegularExpression("\\s+link/.*"));
    // Links, IPv4 routes, resolv.conf and both change records are joined into one string, so a
    // single comparison covers them and a mismatch prints the whole state. With "-o" each link is
    // one line, cut before its link-layer part. IPv6 routes are not part of the state.
    return links + "\n" +
        lab::commandOutput("ip", {"-4", "route", "show", "table", "main"}) + lab::resolvConf() + "records: " +
        recorded("dns-change") + "|" + recorded("host-route");
}

// What the client writes to its tun device counts as received there, so this counter tells how
// many writes were made. A device that does not exist gives 0, just like an idle one; look the
// device up before relying on the number.
quint64 receivedPackets(QString const& link)
{
    QFile file("/sys/class/net/" + link + "/statistics/rx_packets");
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong() : 0;
}

// Records the signals of one connection and the thread each came from.
struct SignalLog {
    // Direct connections run the lambdas on the thread that emits the signal. A queued connection
    // would run them on the main thread, which would hide the emitting thread and delay each entry
    // until the event loop turns.
    explicit SignalLog(tlsconnection::TLSConnection* connection)
    {
        QObject::connect(connection, &tlsconnection::TLSConnection::connected, &context,
                         [this] { record("connected"); }, Qt::DirectConnection);
        QObject::connect(connection, &tlsconnection::TLSConnection::disconnected, &context,
                         [this] { record("disconnected"); }, Qt::DirectConnection);
    }
    void record(QString const& name)
    {
        // The connection's thread records while the test reads from the main thread, so both lists
        // are touched only under this lock. They are appended together and stay the same length.
        QMutexLocker lock(&mutex);
        signalNames.append(name);
        fromMainThread.append(QThread::currentThread() == qApp->thread());
    }
    QStringList names()
    {
        QMutexLocker lock(&mutex);
        // The caller gets a copy made under the lock and may keep it while further signals arrive.
        return signalNames;
    }
    // An empty log also gives false, so check names() first to know that signals were recorded.
    bool anyFromMainThread()
    {
        QMutexLocker lock(&mutex);
        return fromMainThread.contains(true);
    }
    // A signal that was logged before the call counts too, so this cannot tell a first "connected"
    // from a second one. Tests compare names() afterwards to find repeated or unexpected signals.
    // The time-out goes through lab::scaledMs().
    bool waitFor(QString const& name, int timeoutMs = 8000)
    {
        bool const seen = QTest::qWaitFor([&] { return names().contains(name); }, lab::scaledMs(timeoutMs));
        // The log hears the signal on the connection's thread; what the signal queued for this
        // thread (the start of the utun reader after "connected") runs before the test goes on,
        // as the service's event loop would run it, not only when the test next waits.
        QCoreApplication::sendPostedEvents();
        return seen;
    }

    QObject context; // a log that goes first takes its connections along
    QMutex mutex;
    QStringList signalNames;
    QList<bool> fromMainThread;
};

} // namespace

// The certificates, their files and the main peer are shared by the tests, while each test
// configures connections of its own. A test must have destroyed them when it returns, because
// cleanup() then compares the network with the state taken at the start.
class TlsConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        pair = lab::NetnsPair::current();
        // An empty agent name means that there are no namespaces to work in. cleanup() makes the
        // same check, so a run without root does not compare a state that was never taken.
        KAVRO_REQUIRE(!pair.agent.isEmpty(), "needs root to build network namespaces");
        ProcessExecutor::setToolsDirectory(KAVRO_TOOLS_DIR_FOR_TESTS);
        QVERIFY(folder.isValid());
        // The peers run as processes of their own and get certificates by path. Of the client's
        // identity they receive the certificate alone; its private key stays in this process.
        clientPemPath = folder.filePath("client.pem");
        QFile pem(clientPemPath);
        QVERIFY(pem.open(QIODevice::WriteOnly));
        pem.write(QByteArray::fromStdString(client.getCert()));
        // Closing flushes the buffered text, so the file is complete when a peer opens it. The
        // server files below are closed before the first startPeer() for the same reason.
        pem.close();
        // The data peers present one self-signed server identity, which the managers below take
        // as what the control channel verified.
        serverCertificatePath = folder.filePath("server.pem");
        serverKeyPath = folder.filePath("server-key.pem");
        QFile serverPem(serverCertificatePath);
        QFile serverKeyPem(serverKeyPath);
        QVERIFY(serverPem.open(QIODevice::WriteOnly) && serverKeyPem.open(QIODevice::WriteOnly));
        serverPem.write(QByteArray::fromStdString(server.getCert()));
        serverKeyPem.write(QByteArray::fromStdString(server.getPrivateKey()));
        serverPem.close();
        serverKeyPem.close();

        // The peer has to run before the state is recorded, and the state has to be recorded
        // before the first connection. It is the baseline for the whole run.
        peer = startPeer(PeerPort, MainNetwork, {});
        QVERIFY(peer);
        untouched = networkState();
    }

    // Runs after each test function and each data row, when the test's local connections are
    // already gone. That makes the comparison part of tests that do not mention the network at
    // all, such as the refused tunnel objects.
    void cleanup()
    {
        if (!pair.agent.isEmpty())
            QCOMPARE(networkState(), untouched);
    }

    void refusesTunnelObjectsItCannotApply_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the key is left out
        QTest::addColumn<QString>("error");
        QTest::newRow("no address") << "client_tunnel_ipv4" << QJsonValue(QJsonValue::Undefined) << "Invalid client_tunnel_ipv4";
        QTest::newRow("bad address") << "client_tunnel_ipv4" << QJsonValue("10.98.0.300/24") << "Invalid client_tunnel_ipv4";
        QTest::newRow("no port") << "server_port" << QJsonValue(QJsonValue::Undefined) << "Invalid server_port";
        // 65536 + 4443 is 69979, which cut down to 16 bits is 4443 again, the port of the running
        // main peer. A range check made after narrowing would let this value through.
        QTest::newRow("port beyond 16 bits") << "server_port" << QJsonValue(65536 + PeerPort) << "Invalid server_port";
        // These fail only after the device and the host route (and the DNS change) were made.
        QTest::newRow("bad DNS server") << "dns_ipv4" << QJsonValue("10.98.0.999") << "Can't update nameservers configuration";
        // The agent's own network exists already: "route" refuses it.
        QTest::newRow("forward net that cannot be added")
            << "forward_nets" << QJsonValue(QJsonArray{MainNetwork.net, "192.0.2.0/24"}) << "Unable to set Routes";
    }
    void refusesTunnelObjectsItCannotApply()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        QJsonObject object = tunnelObject(PeerPort, MainNetwork);
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        // These errors are logged as critical besides being thrown. ignoreMessage() also demands
        // the message: the row fails if it is not logged. The DNS row has no such expectation.
        if (error.startsWith("Invalid") || error == "Unable to set Routes")
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(error));
        try {
            // For the rows that fail late, the exception is half of the test. The other half is
            // cleanup(), which finds the device, the routes or the DNS change if configure()
            // leaves them behind when it throws.
            manager().configure(object, utmAddress());
            QFAIL("configure accepted the object");
        } catch (std::exception const& exception) {
            QCOMPARE(QString::fromUtf8(exception.what()), error);
        }
    }

    void carriesTrafficAndUndoesEverything()
    {
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(PeerPort, MainNetwork), utmAddress());
        SignalLog log(connection.get());

        // Device, routes and DNS change are in place before the start.
        QString const utun = lab::utunWithAddress(MainNetwork.clientAddress);
        QVERIFY2(!utun.isEmpty(), qPrintable(lab::commandOutput("ip", {"-o", "-4", "addr", "show"})));
        QVERIFY(lab::commandOutput("ip", {"-4", "route", "show", MainNetwork.net}).contains("dev " + utun));
        // "via" means that the UTM's own address is reached through a gateway and not straight
        // through the utun.
        QVERIFY(lab::commandOutput("ip", {"-4", "route", "show", lab::NetnsPair::UtmAddress}).contains("via"));
        QVERIFY(lab::resolvConf().contains(TunnelDns));

        connection->start();
        QVERIFY(log.waitFor("connected"));
        // The peer reports the handshake as it saw it. Host and Origin come from the tunnel
        // object's "host", and "alice" is the name in the client certificate, so this line also
        // proves that the certificate was presented.
        QCOMPARE(peer->waitForLine("connection"),
                 // The library puts the scheme in front of the Origin.
                 QString("connection path=/ host=utm.test origin=http://utm.test subprotocol=data alpn=sctp client=alice"));
        // A connection can be started once; a second call throws and must leave the running tunnel
        // alone, as the traffic below shows.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, connection->start());

        QByteArray output;
        QVERIFY2(lab::run("ping", {"-c", "3", "-i", "0.2", "-W", "2", MainNetwork.peerAddress}, &output), output.constData());
        // Sends 1 MiB through the tunnel to the peer's echo port. The helper returns a text that
        // describes the failure, and an empty one on success.
        QString const transfer = lab::echoTransfer(MainNetwork.peerAddress, EchoPort, 1 << 20);
        QVERIFY2(transfer.isEmpty(), qPrintable(transfer));

        // The UTM's later route list replaces the first one.
        QVERIFY(connection->setRoutes({QHostAddress::parseSubnet("10.98.0.0/25"), QHostAddress::parseSubnet("10.95.0.0/16")}));
        QString const routes = lab::routesOf(utun);
        QVERIFY2(routes.contains("10.98.0.0/25") && routes.contains("10.95.0.0/16") && !routes.contains("10.98.0.0/24"),
                 qPrintable(routes));

        QCOMPARE(log.names(), QStringList{"connected"});
        // The connection is destroyed by hand because the log was declared after it and would
        // otherwise go first, missing the last signal.
        connection.reset();
        // There is no waiting here on purpose: "disconnected" has to be recorded by the time the
        // destructor returns.
        QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
        QVERIFY(!log.anyFromMainThread());
        QVERIFY(!peer->waitForLine("closed").isEmpty());
    }

    void sendsEveryFamilyButTakesOnlyIpv4()
    {
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(PeerPort, MainNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        QString const utun = lab::utunWithAddress(MainNetwork.clientAddress);
        // "nodad" skips duplicate address detection, so the address can be used at once and not
        // after a delay. The peer's device gets its counterpart the same way.
        QVERIFY(lab::run("ip", {"-6", "addr", "add", "fd00:98::2/64", "dev", utun, "nodad"}));
        QVERIFY(lab::run("ip", {"-n", pair.utm, "-6", "addr", "add", "fd00:98::1/64", "dev", peerTun(PeerPort), "nodad"}));
        // The reader starts on the main thread right after connected(); let it run.
        QVERIFY(QTest::qWaitFor([&] { return lab::run("ping", {"-c", "1", "-W", "1", MainNetwork.peerAddress}); }, lab::scaledMs(5000)));

        // Read after an IPv4 ping has been answered, so the tunnel is known to carry packets in
        // both directions before the IPv6 part begins.
        quint64 const before = receivedPackets(utun);
        lab::run("ping", {"-6", "-c", "2", "-i", "0.2", "-W", "1", "fd00:98::1"}); // the answers are dropped
        // The peer's line shows that the IPv6 packets left the client. The unchanged counter then
        // shows that the answers were not written to the device. Without the first check, a client
        // that sends no IPv6 at all would pass too.
        QVERIFY2(!peer->waitForLine("message version=6").isEmpty(), qPrintable(peer->lines().join('\n')));
        QCOMPARE(receivedPackets(utun), before);
        // The main peer and its device outlive this test, so the address must be taken off again.
        // The one on the utun goes with the connection's device.
        lab::run("ip", {"-n", pair.utm, "-6", "addr", "del", "fd00:98::1/64", "dev", peerTun(PeerPort)});
    }

    void reassemblesFragmentedMessages()
    {
        auto fragmenting = startPeer(FragmentingPeerPort, FragmentingNetwork, {"--frame-size", "100"});
        QVERIFY(fragmenting);
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(FragmentingPeerPort, FragmentingNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        QByteArray output;
        // A payload of 1300 bytes makes a packet of 1328 with 8 bytes of ICMP and 20 of IPv4
        // header. At 100 bytes a frame that is 14 frames, 13 full ones and one of 28 bytes, which
        // have to reach the device as a single packet.
        QVERIFY2(lab::run("ping", {"-c", "2", "-i", "0.2", "-s", "1300", "-W", "2", FragmentingNetwork.peerAddress}, &output),
                 output.constData());
        QString const transfer = lab::echoTransfer(FragmentingNetwork.peerAddress, EchoPort, 1 << 16);
        QVERIFY2(transfer.isEmpty(), qPrintable(transfer));
    }

    void joinsSegmentsThatArriveTogether()
    {
        // In-order segments of one flow that come in one read reach the device as one super-packet:
        // the device counts writes, not segments.
        constexpr int Segments = 16;
        auto bursting = startPeer(BurstPeerPort, BurstNetwork,
                                  {"--tcp-burst-after-connect", BurstNetwork.clientAddress + ":" + QString::number(Segments)});
        QVERIFY(bursting);
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(BurstPeerPort, BurstNetwork), utmAddress());
        QString const utun = lab::utunWithAddress(BurstNetwork.clientAddress);
        // The device exists since configure(), but nothing can arrive before start(). Reading the
        // counter here keeps the burst, which the peer sends right after the connect, out of the
        // baseline.
        quint64 const before = receivedPackets(utun);
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        QVERIFY(!bursting->waitForLine("burst sent").isEmpty());
        // The answer comes after the burst on the same stream: once it is in, so is the burst.
        QByteArray output;
        QVERIFY2(lab::run("ping", {"-c", "1", "-W", "2", BurstNetwork.peerAddress}, &output), output.constData());
        // The 1 taken off is the ping's answer. If the 16 segments arrive as one super-packet, the
        // counter rises by 2 and writes is 1; if each were written by itself, writes would be 16
        // and the check would fail. The upper limit is loose because the segments may be spread
        // over several reads.
        quint64 const writes = receivedPackets(utun) - before - 1;
        QVERIFY2(writes >= 1 && writes < Segments, qPrintable(QString("%1 writes for %2 segments").arg(writes).arg(Segments)));
    }

    void keepsOrderAroundAPacketLargerThanASlot()
    {
        // The large one cannot be copied into the batch and goes alone, after those before it.
        QList<int> const sizes{100, 3000, 100, 100};
        QStringList sizeTexts;
        for (int size : sizes)
            sizeTexts.append(QString::number(size));
        auto sending = startPeer(DatagramPeerPort, DatagramNetwork,
                                 {"--udp-after-connect", DatagramNetwork.clientAddress + ":" + QString::number(DatagramPort)
                                                             + ":" + sizeTexts.join(',')});
        QVERIFY(sending);
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(DatagramPeerPort, DatagramNetwork), utmAddress());
        // The socket comes after configure() because bind() needs the client's address to exist on
        // a device, and before start() because the peer sends as soon as the client is connected.
        // Datagrams that arrive before the loop below wait in the socket's buffer.
        int const receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(receiver >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(DatagramPort);
        address.sin_addr.s_addr = htonl(QHostAddress(DatagramNetwork.clientAddress).toIPv4Address());
        // A lost datagram makes recv() fail after 5 seconds instead of blocking the test for good.
        timeval const wait{5, 0};
        QVERIFY(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                && ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0);
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        QVERIFY(!sending->waitForLine("datagrams sent").isEmpty());
        QStringList received;
        for (qsizetype index = 0; index < sizes.size(); ++index) {
            // Larger than the largest datagram of 3000 bytes, since recv() would cut a longer one
            // and report the wrong size.
            char buffer[4096];
            ssize_t const size = ::recv(receiver, buffer, sizeof buffer, 0);
            // Leaving the loop keeps the list short, so the comparison below prints which
            // datagrams did arrive.
            if (size <= 0)
                break;
            // The first byte is a letter that marks the place in the sending order, so the second
            // datagram gives "b3000". One comparison thus checks order, size and completeness.
            received.append(QString("%1%2").arg(QChar(buffer[0])).arg(size));
        }
        ::close(receiver);
        QCOMPARE(received, (QStringList{"a100", "b3000", "c100", "d100"}));
    }

    void twoConnectionsAtOnceKeepTheirOwnPackets()
    {
        // A rebuilt tunnel comes up while the old one still drains. The DNS change and the host
        // route to the UTM are one per process (the session releases the old tunnel first), so
        // neither tunnel makes a DNS change here; the data layers must not share anything.
        auto rebuilt = startPeer(RebuiltPeerPort, RebuiltNetwork, {});
        QVERIFY(rebuilt);
        QJsonObject oldObject = tunnelObject(PeerPort, MainNetwork);
        QJsonObject newObject = tunnelObject(RebuiltPeerPort, RebuiltNetwork);
        for (QJsonObject* object : {&oldObject, &newObject}) {
            object->insert("dns_ipv4", "");
            object->insert("dns_suffix", "");
        }
        QSharedPointer<tlsconnection::TLSConnection> old = manager().configure(oldObject, utmAddress());
        SignalLog oldLog(old.get());
        old->start();
        QVERIFY(oldLog.waitFor("connected"));
        // Configured while the old connection is running, so both devices and both sets of routes
        // exist side by side from here on.
        QSharedPointer<tlsconnection::TLSConnection> current = manager().configure(newObject, utmAddress());
        SignalLog currentLog(current.get());
        current->start();
        QVERIFY(currentLog.waitFor("connected"));

        // Each answer comes back through its own device: the peers' networks are routed only
        // through the tunnels.
        QString const oldUtun = lab::utunWithAddress(MainNetwork.clientAddress);
        QString const currentUtun = lab::utunWithAddress(RebuiltNetwork.clientAddress);
        // The ping is repeated until one is answered or the time is up, and the counter of the
        // given device must have risen meanwhile. An answer written to the other tunnel's device
        // would leave this counter unchanged.
        auto answeredThrough = [](QString const& address, QString const& utun) {
            quint64 const before = receivedPackets(utun);
            return QTest::qWaitFor([&] { return lab::run("ping", {"-c", "1", "-W", "1", address}); }, lab::scaledMs(5000))
                && receivedPackets(utun) > before;
        };
        QVERIFY(answeredThrough(MainNetwork.peerAddress, oldUtun));
        QVERIFY(answeredThrough(RebuiltNetwork.peerAddress, currentUtun));
        // The old tunnel is tried again after the new one has carried traffic, to show that the
        // later connection did not take over anything the earlier one still needs.
        QVERIFY(answeredThrough(MainNetwork.peerAddress, oldUtun));

        // The main peer's output covers the whole run and may hold "closed" lines of earlier
        // tests. Waiting for one more than before is what ties the line to this connection.
        qsizetype const closedBefore = peer->lines().count("closed");
        old.reset();
        QCOMPARE(oldLog.names(), (QStringList{"connected", "disconnected"}));
        QVERIFY(QTest::qWaitFor([&] { return peer->lines().count("closed") > closedBefore; }, lab::scaledMs(5000)));
        // Destroying the old connection must not take down anything the new one uses. The ping,
        // the transfer and the still single "connected" check that together.
        QVERIFY(answeredThrough(RebuiltNetwork.peerAddress, currentUtun));
        QString const transfer = lab::echoTransfer(RebuiltNetwork.peerAddress, EchoPort, 1 << 20);
        QVERIFY2(transfer.isEmpty(), qPrintable(transfer));
        QCOMPARE(currentLog.names(), QStringList{"connected"});
        current.reset();
        QCOMPARE(currentLog.names(), (QStringList{"connected", "disconnected"}));
    }

    void peerCloseEndsTheTunnel()
    {
        // The peer closes with code 1000 and the reason "bye" once the client is connected; the
        // two log lines below repeat these values.
        auto closing = startPeer(ClosingPeerPort, ClosingNetwork, {"--close-after-connect", "1000:bye"});
        QVERIFY(closing);
        lab::LogCapture capture("kavroTLSConnection");
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(ClosingPeerPort, ClosingNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("disconnected"));
        QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
        QStringList const lines = capture.significant();
        qsizetype const code = lines.indexOf("critical: lws: Peer init close with reason for shutdown code: 1000");
        // The reason has to follow the code directly. value() returns an empty string when the
        // code is the last line, so the check then fails without reading past the end of the list.
        QVERIFY2(code >= 0 && lines.value(code + 1) == "critical: lws: Reason for shutdown message: bye",
                 qPrintable(lines.join('\n')));
        // The peer's close has already been reported. Destroying the connection afterwards must
        // not emit "disconnected" a second time.
        connection.reset();
        QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
    }

    void hangsUpOnASilentPeer()
    {
        // A peer of its own is frozen here, since stopping the shared main peer would disturb the
        // other tests.
        auto frozen = startPeer(FrozenPeerPort, FrozenNetwork, {});
        QVERIFY(frozen);
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(FrozenPeerPort, FrozenNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        QElapsedTimer silence;
        silence.start();
        ::kill(static_cast<pid_t>(frozen->processId()), SIGSTOP); // no more answers, not even to pings
        QVERIFY(log.waitFor("disconnected", 15000));
        ::kill(static_cast<pid_t>(frozen->processId()), SIGCONT);
        // The lower bound shows that the tunnel is not dropped too early. It lies 1 s below the
        // hang-up time of 10 s, because the silence may have begun before the timer was started.
        QVERIFY2(silence.elapsed() >= 9000, qPrintable(QString::number(silence.elapsed())));
        connection.reset();
        QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
    }

    void answersPingsAndKeepsAQuietPeer()
    {
        auto pinging = startPeer(PingingPeerPort, PingingNetwork, {"--ping-after-connect", "probe", "--quiet-tun"});
        QVERIFY(pinging);
        QSharedPointer<tlsconnection::TLSConnection> connection =
            manager().configure(tunnelObject(PingingPeerPort, PingingNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("connected"));
        // The peer's ping carries "probe", and the client's pong must bring the same payload back.
        QCOMPARE(pinging->waitForLine("pong"), QString("pong probe"));
        // No packet crosses for longer than the hang-up time (10 s): only the client's pings, one
        // after each 3 s of silence, and the peer's answers show that the connection still works.
        // Four answered pings span 12 s.
        auto const answeredPings = [&] {
            // The list is cut at the pong line, so a "wrote" from before it is not taken for an
            // answer to the client's pings. The pong has been waited for above, so it is in the
            // list.
            QStringList const lines = pinging->lines();
            return lines.mid(lines.indexOf("pong probe")).count("wrote");
        };
        // Ends early on a disconnect, so a dropped tunnel is reported at once and not after 30 s.
        // The comparison that follows tells which of the two conditions ended the wait.
        QVERIFY(lab::waitUntil([&] { return answeredPings() >= 4 || log.names().contains("disconnected"); }, 30000));
        QCOMPARE(log.names(), QStringList{"connected"});
        QByteArray output;
        QVERIFY2(lab::run("ping", {"-c", "1", "-W", "2", PingingNetwork.peerAddress}, &output), output.constData());
        connection.reset();
        QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
    }

    void failedAttemptsEndWithoutConnecting_data()
    {
        // Changes to the usual tunnel object; a null value stands for a key to be left out. An
        // empty logLine means that the row expects no particular line.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("controlChannel"); // whose certificate the control channel verified
        QTest::addColumn<bool>("otherClientCertificate");
        QTest::addColumn<bool>("ignoreSslErrors");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QString>("logLine"); // a significant line the attempt logs

        QString const utm = "utm";
        QTest::newRow("nothing listening") << QJsonObject{{"server_port", 4999}} << utm << false << false << false
                                           << "warning: Error client connection: ";
        QTest::newRow("unknown client certificate") << QJsonObject{} << utm << true << false << false << "";
        // The certificate is the expected one, but it carries the name utm.test and not
        // other.test. This row and the next differ only in ignoreSslErrors, so together they show
        // that the setting covers a wrong name. The rows further down show that it does not cover
        // a wrong certificate.
        QTest::newRow("server name mismatch") << QJsonObject{{"host", "other.test"}} << utm << false << false << false
                                              << "warning: Error client connection: ";
        QTest::newRow("server name mismatch ignored") << QJsonObject{{"host", "other.test"}} << utm << false << true
                                                      << true << "info: Client connection is established";
        // The TLS connection is made by address; the test server (unlike a lenient UTM) refuses
        // the handshake's empty Host.
        QTest::newRow("no host") << QJsonObject{{"host", QJsonValue::Null}} << utm << false << true << false
                                 << "info: lws: accepting the control channel's certificate";
        // Whoever answers on the data port with a self-signed certificate of its own does not
        // get the tunnel, whatever the name checks.
        QString const refused = "warning: Error client connection: server certificate: self-signed certificate";
        QTest::newRow("not the control channel's certificate") << QJsonObject{} << "other" << false << false << false
                                                               << refused;
        QTest::newRow("not the control channel's certificate, errors ignored")
            << QJsonObject{{"host", QJsonValue::Null}} << "other" << false << true << false << refused;
        QTest::newRow("no control channel certificate") << QJsonObject{} << "" << false << false << false << refused;
    }
    void failedAttemptsEndWithoutConnecting()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, controlChannel);
        QFETCH(bool, otherClientCertificate);
        QFETCH(bool, ignoreSslErrors);
        QFETCH(bool, connects);
        QFETCH(QString, logLine);

        QJsonObject object = tunnelObject(PeerPort, MainNetwork);
        for (auto change = changes.begin(); change != changes.end(); ++change) {
            // The "no host" row needs a missing key, which a JSON null under that key would not
            // be.
            if (change.value().isNull())
                object.remove(change.key());
            else
                object.insert(change.key(), change.value());
        }
        X509Certificate const other("mallory", 1, X509Certificate::KeyType::Ec);
        // This client certificate is not the one the peer was started with. The control channel's
        // certificate is the right one, so nothing but the client's identity can cause the
        // failure.
        tlsconnection::TLSConnectionManager otherManager(other.getCert(), other.getPrivateKey());
        otherManager.setControlChannelCertificate(derOf(server));
        // The same name as the real server but another key, so a refusal cannot come from the name
        // check.
        X509Certificate const otherServer(UtmHost, 1, X509Certificate::KeyType::Ec);
        tlsconnection::TLSConnectionManager elsewhere(client.getCert(), client.getPrivateKey());
        // Serves the rows that do not say "utm": an empty controlChannel sets no certificate, any
        // other text sets the foreign one.
        elsewhere.setControlChannelCertificate(controlChannel.isEmpty() ? QByteArray() : derOf(otherServer));

        lab::LogCapture capture("kavroTLSConnection");
        tlsconnection::TLSConnectionManager const& chosen =
            otherClientCertificate ? otherManager : controlChannel == "utm" ? manager() : elsewhere;
        QSharedPointer<tlsconnection::TLSConnection> connection = chosen.configure(object, utmAddress());
        // Has to come before start(), which begins the handshake on another thread.
        connection->setIgnoreTlsErrors(ignoreSslErrors);
        SignalLog log(connection.get());
        connection->start();
        if (connects) {
            QVERIFY(log.waitFor("connected"));
            connection.reset();
            QCOMPARE(log.names(), (QStringList{"connected", "disconnected"}));
        } else {
            QVERIFY(log.waitFor("disconnected"));
            // A failed attempt reports "disconnected" without a "connected" before it. Users of
            // the class must therefore not expect the two signals in pairs.
            QCOMPARE(log.names(), QStringList{"disconnected"});
            // The reader starts after "connected". Had it started here, packets would be taken
            // from the utun with no connection to carry them.
            QVERIFY(!capture.messages(QtDebugMsg).contains("Thread for reading from utun is started"));
        }
        if (!logLine.isEmpty()) {
            QStringList const lines = capture.significant();
            // Compares beginnings, since the rows for connection errors leave out the reason that
            // follows the colon.
            QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](QString const& line) { return line.startsWith(logLine); }),
                     qPrintable(lines.join('\n')));
        }
        // Already empty if the row connected, and then this does nothing.
        connection.reset();
    }

    // A "tunnel_tls" without "host" is name-checked as the control channel's host: were it not
    // checked at all, any certificate the system trusts, for any name, would take the tunnel.
    void emptyHostIsTheControlChannels_data()
    {
        QTest::addColumn<QString>("controlHost");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("the certificate's name") << QString(UtmHost) << true << "info: Client connection is established";
        QTest::newRow("a name the certificate does not carry")
            << "other.test" << false << "warning: Error client connection: server certificate: hostname mismatch";
    }
    void emptyHostIsTheControlChannels()
    {
        QFETCH(QString, controlHost);
        QFETCH(bool, connects);
        QFETCH(QString, logLine);
        QJsonObject object = tunnelObject(PeerPort, MainNetwork);
        object.remove("host");
        // The shared manager() is const and has no control channel host set, so this test builds
        // one with the same credentials and adds the host.
        tlsconnection::TLSConnectionManager named(client.getCert(), client.getPrivateKey());
        named.setControlChannelCertificate(derOf(server));
        named.setControlChannelHost(controlHost);

        lab::LogCapture capture("kavroTLSConnection");
        QSharedPointer<tlsconnection::TLSConnection> connection = named.configure(object, utmAddress());
        SignalLog log(connection.get());
        connection->start();
        // Waits for the outcome the row expects, so a connection that ends the other way fails
        // here by time-out, before its log lines are looked at.
        QVERIFY(log.waitFor(connects ? "connected" : "disconnected"));
        QStringList const lines = capture.significant();
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](QString const& line) { return line.startsWith(logLine); }),
                 qPrintable(lines.join('\n')));
        connection.reset();
        QCOMPARE(log.names(), connects ? QStringList({"connected", "disconnected"}) : QStringList({"disconnected"}));
    }

    void unusableCredentialsCannotConnect_data()
    {
        QTest::addColumn<QByteArray>("credentials"); // certificate and key text alike
        QTest::addColumn<QStringList>("logged");      // in this order
        // Without a certificate the server refuses the connection ...
        QTest::newRow("empty") << QByteArray() << QStringList{"warning: Error client connection: read failed"};
        // ... while one that does not parse stops the library before any connection.
        QTest::newRow("not PEM") << QByteArray("not a certificate")
                                 << QStringList{"critical: lws: lws init failed",
                                                "critical: Unhandled exception in thread Error websocket init"};
    }
    void unusableCredentialsCannotConnect()
    {
        QFETCH(QByteArray, credentials);
        QFETCH(QStringList, logged);
        tlsconnection::TLSConnectionManager unusable(credentials.toStdString(), credentials.toStdString());
        // The server's certificate is the right one, so the failure comes from the client's
        // credentials alone.
        unusable.setControlChannelCertificate(derOf(server));
        lab::LogCapture capture("kavroTLSConnection");
        QSharedPointer<tlsconnection::TLSConnection> connection =
            unusable.configure(tunnelObject(PeerPort, MainNetwork), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        QVERIFY(log.waitFor("disconnected"));
        QCOMPARE(log.names(), QStringList{"disconnected"});
        QStringList const lines = capture.significant();
        qsizetype at = -1;
        for (QString const& line : logged) {
            // Each search begins behind the previous hit, the first one at 0 because at starts as
            // -1. The lines must therefore appear in the given order, but others may stand between
            // them.
            at = lines.indexOf(line, at + 1);
            QVERIFY2(at >= 0, qPrintable(line + " not in:\n" + lines.join('\n')));
        }
        connection.reset();
    }

    void destroyingDuringTheHandshakeReturnsAtOnce()
    {
        int const silent = silentServer();
        QVERIFY(silent >= 0);
        QSharedPointer<tlsconnection::TLSConnection> connection = manager().configure(silentTunnelObject(), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        // The TCP connection is waiting to be accepted: the client is in its TLS handshake.
        QVERIFY(lab::waitUntil([silent] {
            // A listening socket becomes readable when a connection waits to be accepted. The
            // time-out of 0 makes each poll return at once and leaves the waiting to waitUntil().
            pollfd waiting{silent, POLLIN, 0};
            return ::poll(&waiting, 1, 0) == 1;
        }));
        // Destruction must not wait for the silent peer; a hang there ends at the test's time-out.
        connection.reset();
        // The connection was started, so its end is reported even though it never connected. One
        // that was not started reports nothing, as destroyingAnUnstartedConnectionUndoesIt()
        // shows.
        QCOMPARE(log.names(), QStringList{"disconnected"});
        ::close(silent);
    }

    void givesUpOnAServerThatNeverAnswers()
    {
        int const silent = silentServer();
        QVERIFY(silent >= 0);
        lab::LogCapture capture("kavroTLSConnection");
        QSharedPointer<tlsconnection::TLSConnection> connection = manager().configure(silentTunnelObject(), utmAddress());
        SignalLog log(connection.get());
        connection->start();
        // The limit is well above the default of waitFor(), since here the client's own connect
        // time-out has to run out first.
        QVERIFY(log.waitFor("disconnected", 30000));
        QCOMPARE(log.names(), QStringList{"disconnected"});
        QVERIFY2(capture.significant().contains("warning: Error client connection: connect timed out"),
                 qPrintable(capture.significant().join('\n')));
        connection.reset();
        ::close(silent);
    }

    void destroyingAnUnstartedConnectionUndoesIt()
    {
        auto connection = manager().configure(tunnelObject(PeerPort, MainNetwork), utmAddress());
        SignalLog log(connection.get());
        // configure() alone has already made the device, the routes and the DNS change, so the
        // destructor must undo them although no start() ever happened.
        connection.reset();
        QVERIFY(log.names().isEmpty()); // cleanup() checks the network
    }

    void cleanupTestCase()
    {
        // Null when initTestCase() ended before a peer was started.
        if (peer)
            peer->stop();
    }

private:
    // In host byte order, which is how configure() is given it; silentServer() converts it with
    // htonl() before it goes into a socket address.
    static unsigned int utmAddress() { return QHostAddress(lab::NetnsPair::UtmAddress).toIPv4Address(); }

    static QByteArray derOf(X509Certificate const& certificate)
    {
        std::vector<uint8_t> const der = certificate.getCertDer();
        // QByteArray copies the bytes here, which it must, because the vector is gone when the
        // function returns.
        return QByteArray(reinterpret_cast<char const*>(der.data()), qsizetype(der.size()));
    }

    // The client's identity, with the data peers' certificate as the control channel's.
    tlsconnection::TLSConnectionManager const& manager()
    {
        // Built on the first call and kept for the rest of the run. Callers get a const reference,
        // so no test can change what the others rely on; those that need other credentials or
        // another control channel make a manager of their own.
        static std::unique_ptr<tlsconnection::TLSConnectionManager> const instance = [this] {
            auto made = std::make_unique<tlsconnection::TLSConnectionManager>(client.getCert(), client.getPrivateKey());
            made->setControlChannelCertificate(derOf(server));
            return made;
        }();
        return *instance;
    }

    // Each call returns a fresh object, so a test may change or remove keys in its copy. The
    // values describe a tunnel that works if a peer was started with the same port and network.
    static QJsonObject tunnelObject(quint16 port, PeerNetwork const& network)
    {
        // A prefix wider than /32: the client keeps its own address, not the network's.
        return QJsonObject{{"client_tunnel_ipv4", network.clientAddress + "/24"},
                           {"dns_ipv4", TunnelDns},
                           {"dns_suffix", "corp.test"},
                           {"server_port", port},
                           {"forward_nets", QJsonArray{network.net}},
                           {"host", UtmHost}};
    }

    // Port 4443 gives "ktls4443", which stays within the 15 characters Linux allows for a device
    // name. startPeer() and the IPv6 test must build the same name, so both take it from here.
    static QString peerTun(quint16 port) { return "ktls" + QString::number(port); }

    // A server that takes the TCP connection and never answers the TLS handshake; -1 on failure.
    int silentServer()
    {
        // A socket belongs to the namespace it was created in, so it can be bound to the UTM's
        // address although the test runs in the agent's. The kernel completes the TCP connection
        // for a listening socket by itself, so without an accept() the client is left waiting in
        // its handshake. The caller closes the descriptor.
        int const silent = lab::socketInNamespace(pair.utm, SOCK_STREAM);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(SilentPort);
        address.sin_addr.s_addr = htonl(utmAddress());
        if (silent >= 0 && (::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(silent, 1) != 0)) {
            ::close(silent);
            return -1;
        }
        return silent;
    }

    static QJsonObject silentTunnelObject()
    {
        QJsonObject object = tunnelObject(PeerPort, MainNetwork);
        object.insert("server_port", SilentPort);
        return object;
    }

    // Gives the caller a running peer, or null after logging the reason, so each caller checks the
    // pointer. The caller owns the peer and has to keep it for as long as the tunnel is used.
    std::unique_ptr<lab::TlsDataPeer> startPeer(quint16 port, PeerNetwork const& network, QStringList const& extra)
    {
        auto started = std::make_unique<lab::TlsDataPeer>(TLS_DATA_PEER, pair.utm);
        QString error;
        // The common options give each peer the same certificates and echo port; the port, tun
        // device and address differ. What the test passes as extra comes last.
        bool const ok = started->start(QStringList{"--port", QString::number(port), "--server-name", UtmHost,
                                                   "--client-certificate", clientPemPath, "--server-certificate",
                                                   serverCertificatePath, "--server-key", serverKeyPath,
                                                   "--tun", peerTun(port),
                                                   "--tun-address", network.peerAddress + "/24", "--echo-port",
                                                   QString::number(EchoPort)} +
                                           extra,
                                       &error);
        if (!ok) {
            qWarning() << error;
            return nullptr;
        }
        return started;
    }

    lab::NetnsPair pair;
    X509Certificate client{"alice", 1, X509Certificate::KeyType::Ec};
    // Self-signed and shared by all peers. derOf() hands the same certificate to the managers,
    // which is what lets the client accept a server that no authority vouches for.
    X509Certificate server{UtmHost, 1, X509Certificate::KeyType::Ec};
    QTemporaryDir folder;
    QString clientPemPath;
    QString serverCertificatePath;
    QString serverKeyPath;
    // Declared after the namespaces and the folder, so it is destroyed before them.
    std::unique_ptr<lab::TlsDataPeer> peer;
    QString untouched;
};

int main(int argc, char** argv)
{
    // The "ip" commands without "-n", the sysfs counters and resolv.conf are read from where the
    // test runs, so the whole test has to run inside the agent's namespace.
    return lab::runTestInAgentNamespace<TlsConnectionTest>(argc, argv);
}

#include "test_tls_connection.moc"
