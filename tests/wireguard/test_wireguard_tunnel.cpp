// A WireGuard session against a real peer (wireguard-go) in network namespaces of its own.
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChangeRecord.h"
#include "EchoTransfer.h"
#include "FileDescriptor.h"
#include "LogCapture.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "Prerequisite.h"
#include "ProcessExecutor.h"
#include "TcpEchoServer.h"
#include "TimeScale.h"
#include "WireguardManager.h"
#include "WireguardPeer.h"
#include "WireguardStateNotifier.h"
#include "X25519KeyText.h"

namespace {

constexpr char const* PeerTunnelAddress = "10.99.0.1";
constexpr char const* ClientTunnelAddress = "10.99.0.2";
constexpr char const* TunnelDns = "10.99.0.53";
constexpr quint16 EchoPort = 7070;

// What a session may change: the namespace's links, routes and resolver, and the service's records
// of its DNS change and host route; equal before and after a session.
struct SessionTraces {
    lab::NetworkSnapshot network;
    QString dnsUndoRecord;

    static SessionTraces take()
    {
        auto recorded = [](QString const& name) {
            return QString::fromUtf8(QJsonDocument(ChangeRecord(name).read()).toJson(QJsonDocument::Compact));
        };
        return {lab::NetworkSnapshot::take(), recorded("dns-change") + "|" + recorded("host-route")};
    }
    bool operator==(SessionTraces const&) const = default;
};

char* toString(SessionTraces const& traces)
{
    char* const network = lab::toString(traces.network);
    QByteArray const text = QByteArray(network) + "\nundo record: " + traces.dnsUndoRecord.toUtf8();
    delete[] network;
    return qstrdup(text.constData());
}

} // namespace

class WireguardTunnelTest : public QObject {
    Q_OBJECT
    // Receive steering (rps_cpus) on both ends of the namespaces' veth pair.
    bool steerVethFlows(QString const& mask)
    {
        bool steered = true;
        for (auto const& [netns, link] : {std::pair{pair.agent, pair.agentInterface}, std::pair{pair.utm, pair.utmInterface}}) {
            steered = lab::run("ip", {"netns", "exec", netns, "sh", "-c",
                                      "echo " + mask + " > /sys/class/net/" + link + "/queues/rx-0/rps_cpus"})
                && steered;
        }
        return steered;
    }
    // Every core of `count`, as rps_cpus takes it: 32-bit groups in hex, the highest first.
    static QString cpuMask(unsigned count)
    {
        QStringList groups;
        for (; count > 0; count -= std::min(count, 32u))
            groups.prepend(QString::number(count >= 32 ? 0xffffffffu : (1u << count) - 1, 16));
        return groups.join(QLatin1Char(','));
    }

private slots:
    void initTestCase()
    {
        pair = lab::NetnsPair::current();
        KAVRO_REQUIRE(!pair.agent.isEmpty(), "needs root to build network namespaces");
        ProcessExecutor::setToolsDirectory(KAVRO_TOOLS_DIR_FOR_TESTS);
        peer = std::make_unique<lab::WireguardPeer>(pair.utm, "kwg" + QString::number(::getppid()),
                                                    QString(PeerTunnelAddress) + "/24");
        QString error;
        QVERIFY2(peer->start(&error), qPrintable(error));
        QVERIFY2(peer->allowPeer(wireguard::x25519keyToString(manager.getPublicKey()),
                                 QString(ClientTunnelAddress) + "/32", &error),
                 qPrintable(error));
        untouched = SessionTraces::take();
    }

    void cleanup()
    {
        if (!pair.agent.isEmpty())
            QCOMPARE(SessionTraces::take(), untouched);
    }

    void refusesTunnelObjectsItCannotApply_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // undefined: the key is left out
        QTest::addColumn<QString>("error");

        auto base64Of = [](int size, char fill) { return QString::fromLatin1(QByteArray(size, fill).toBase64()); };
        QTest::newRow("no public key") << "public_key" << QJsonValue(QJsonValue::Undefined) << "Invalid public_key";
        QTest::newRow("public key not base64") << "public_key" << QJsonValue("%%%%") << "Invalid public_key";
        QTest::newRow("public key of 31 bytes") << "public_key" << QJsonValue(base64Of(31, 7)) << "Invalid public_key";
        QTest::newRow("public key of 33 bytes") << "public_key" << QJsonValue(base64Of(33, 7)) << "Invalid public_key";
        QTest::newRow("no address") << "client_tunnel_ipv4" << QJsonValue(QJsonValue::Undefined) << "Invalid client_tunnel_ipv4";
        QTest::newRow("bad address") << "client_tunnel_ipv4" << QJsonValue("10.99.0.300/24") << "Invalid client_tunnel_ipv4";
        QTest::newRow("IPv6 address") << "client_tunnel_ipv4" << QJsonValue("fd00::2/64") << "Invalid client_tunnel_ipv4";
        QTest::newRow("no port") << "server_port" << QJsonValue(QJsonValue::Undefined) << "Invalid server_port";
        QTest::newRow("port 0") << "server_port" << QJsonValue(0) << "Invalid server_port";
        QTest::newRow("port beyond 16 bits") << "server_port" << QJsonValue(65536 + 51820) << "Invalid server_port";
        QTest::newRow("port as text") << "server_port" << QJsonValue("51820") << "Invalid server_port";
        // These fail only after the device, the host route (and the DNS change) were made.
        QTest::newRow("key the engine refuses") << "public_key" << QJsonValue(base64Of(32, 0)) << "Error creating Wireguard tunnel.";
        QTest::newRow("bad DNS server") << "dns_ipv4" << QJsonValue("10.99.0.999") << "Can't update nameservers configuration";
        // The agent's own network exists already: "route" refuses it.
        QTest::newRow("forward net that cannot be added")
            << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "192.0.2.0/24"}) << "Unable to set Routes";
    }
    void refusesTunnelObjectsItCannotApply()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        QJsonObject object = validObject();
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);

        // The manager's own refusals are also logged at critical level.
        if (error.startsWith("Invalid") || error == "Unable to set Routes")
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(error));
        try {
            manager.configure(object, utmAddress());
            QFAIL("configure accepted the object");
        } catch (std::exception const& exception) {
            QCOMPARE(QString::fromUtf8(exception.what()), error);
        }
    }

    void carriesTrafficAndUndoesEverything()
    {
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        auto notifier = std::make_unique<wireguard::WireguardStateNotifier>(session.toWeakRef(), nullptr);
        QStringList signalOrder;
        connect(notifier.get(), &wireguard::WireguardStateNotifier::statisticChanged, this,
                [&] { signalOrder.append("statistic"); });
        connect(notifier.get(), &wireguard::WireguardStateNotifier::up, this, [&] { signalOrder.append("up"); });
        QSignalSpy up(notifier.get(), &wireguard::WireguardStateNotifier::up);
        QSignalSpy lost(notifier.get(), &wireguard::WireguardStateNotifier::networkError);
        QSignalSpy down(notifier.get(), &wireguard::WireguardStateNotifier::down);

        // The device, the routes and the DNS change are in place as soon as configure returns.
        QString const utun = lab::utunWithAddress(ClientTunnelAddress);
        QVERIFY2(!utun.isEmpty(), qPrintable(lab::commandOutput("ip", {"-o", "-4", "addr", "show"})));
        QVERIFY(lab::commandOutput("ip", {"-4", "route", "show", "10.99.0.0/24"}).contains("dev " + utun));
        QVERIFY(lab::commandOutput("ip", {"-4", "route", "show", "192.0.2.1"}).contains("via 192.0.2.1"));
        QCOMPARE(lab::firstNameserver(), QString(TunnelDns));

        QVERIFY(up.wait(lab::scaledMs(10000)));
        qsizetype const upAt = signalOrder.indexOf("up");
        QVERIFY2(upAt > 0 && signalOrder.at(upAt - 1) == "statistic", qPrintable(signalOrder.join(' ')));
        QCOMPARE(session->getState(), wireguard::TunnelState::Up);

        QByteArray output;
        QVERIFY2(lab::run("ping", {"-c", "3", "-i", "0.2", "-W", "2", PeerTunnelAddress}, &output), output.constData());
        transferOverTcp(1 << 20);

        WireguardStats const stats = session->getWireguardStat();
        QVERIFY(stats.time_since_last_handshake >= 0 && stats.time_since_last_handshake < 10);
        QVERIFY2(stats.tx_bytes > (1u << 20) && stats.rx_bytes > (1u << 20),
                 qPrintable(QString("tx %1 rx %2").arg(stats.tx_bytes).arg(stats.rx_bytes)));

        // The UTM's later route list replaces the first one.
        QVERIFY(session->setRoutes({QHostAddress::parseSubnet("10.99.0.0/25"), QHostAddress::parseSubnet("10.98.0.0/16")}));
        QString const routes = lab::routesOf(utun);
        QVERIFY2(routes.contains("10.99.0.0/25") && routes.contains("10.98.0.0/16") && !routes.contains("10.99.0.0/24"),
                 qPrintable(routes));

        QCOMPARE(lost.count(), 0);
        QCOMPARE(down.count(), 0);
        notifier.reset();
        session.reset(); // cleanup() checks that everything is gone
    }

    // After a burst both readers hand their buffers' pages back; the next burst must find them
    // working, the data intact and the session up, with no error on the way.
    void carriesTrafficAgainAfterTheBuffersWereReleased()
    {
        lab::LogCapture log("kavroWireguard");
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        auto notifier = std::make_unique<wireguard::WireguardStateNotifier>(session.toWeakRef(), nullptr);
        QSignalSpy up(notifier.get(), &wireguard::WireguardStateNotifier::up);
        QSignalSpy lost(notifier.get(), &wireguard::WireguardStateNotifier::networkError);
        QVERIFY(up.wait(lab::scaledMs(10000)));

        auto const released = [&log] {
            QStringList const lines = log.messages(QtDebugMsg);
            return lines.contains("Socket reader idle, its batch buffers released")
                && lines.contains("Device reader idle, its batch buffers released");
        };
        for (int burst = 0; burst < 2; ++burst) {
            log.clear();
            transferOverTcp(4 << 20);
            // The readers release only after their 1 s idle wait; a reader that broke on the release
            // shows it in the next burst or in the ping after the last.
            QTRY_VERIFY2_WITH_TIMEOUT(released(), qPrintable(log.messages(QtDebugMsg).join('\n')), lab::scaledMs(10000));
        }
        QByteArray output;
        QVERIFY2(lab::run("ping", {"-c", "2", "-i", "0.2", "-W", "2", PeerTunnelAddress}, &output), output.constData());
        QCOMPARE(session->getState(), wireguard::TunnelState::Up);
        QCOMPARE(lost.count(), 0);
        QVERIFY2(log.significant().isEmpty(), qPrintable(log.significant().join('\n')));
        notifier.reset();
        session.reset();
    }

    void carriesIPv6Packets()
    {
        // The UTM assigns IPv4 only, but the device and the engine carry IPv6 packets both ways
        // once both ends have an IPv6 address and the peer allows the agent's.
        QString error;
        QVERIFY2(peer->allowPeer(wireguard::x25519keyToString(manager.getPublicKey()),
                                 QString(ClientTunnelAddress) + "/32,fd99::2/128", &error),
                 qPrintable(error));
        auto const allowIPv4Only = qScopeGuard([&] {
            QString ignored;
            peer->allowPeer(wireguard::x25519keyToString(manager.getPublicKey()), QString(ClientTunnelAddress) + "/32",
                            &ignored);
        });
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        QString const utun = lab::utunWithAddress(ClientTunnelAddress);
        QVERIFY(!utun.isEmpty());
        KAVRO_REQUIRE(lab::run("ip", {"-6", "addr", "add", "fd99::2/64", "dev", utun, "nodad"}),
                      "IPv6 is disabled in this namespace");
        QByteArray output;
        // The peer's interface keeps the address after the case; setting it again is harmless.
        QVERIFY2(lab::run("ip", {"-n", pair.utm, "-6", "addr", "replace", "fd99::1/64", "dev", peer->name(), "nodad"},
                          &output),
                 output.constData());
        // The first requests may go while the handshake is still under way (only the latest
        // packet waits for it), so ask again until one is answered.
        QTRY_VERIFY_WITH_TIMEOUT(lab::run("ping", {"-6", "-c", "1", "-W", "1", "fd99::1"}, &output), lab::scaledMs(20000));
        session.reset();
    }

    void keepsEachFlowInOrderAcrossTheDeviceQueues_data()
    {
        QTest::addColumn<int>("perSend");
        QTest::newRow("one datagram a send") << 1;
        // Segmented sends reach the device as super-packets of 25 datagrams, cut by its readers.
        QTest::newRow("25 datagrams a send") << 25;
    }

    // Several flows at once, each through whichever device queue the kernel gives it (read by
    // its readers in turn) and back through the queue its packets are written to, the echoes by
    // the write lanes: every flow's datagrams arrive in the order they were sent, both ways (some
    // may be lost, none reordered).
    void keepsEachFlowInOrderAcrossTheDeviceQueues()
    {
        QFETCH(int, perSend);
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        QTRY_COMPARE_WITH_TIMEOUT(session->getState(), wireguard::TunnelState::Up, lab::scaledMs(10000));
        QVERIFY2(session->queueCount() > 1 || std::thread::hardware_concurrency() < 4,
                 "a device of one queue on a machine of several cores");
        // The veth between the namespaces queues what a thread sends on the backlog of the core
        // it runs on, so a sending thread that moves between cores on a busy machine can have
        // its datagrams delivered out of order before they reach either tunnel end. A real
        // link keeps a flow in order: receive steering on both veth ends gives each flow one
        // core, so that what is checked below is the order the tunnel ends keep.
        QVERIFY(steerVethFlows(cpuMask(std::thread::hardware_concurrency())));
        auto const unsteer = qScopeGuard([this] { steerVethFlows(QStringLiteral("0")); });

        constexpr int Flows = 8;
        constexpr quint32 Datagrams = 1000;
        constexpr std::size_t DatagramSize = 1000;
        FileDescriptor const echo(lab::socketInNamespace(pair.utm, SOCK_DGRAM));
        QVERIFY(echo.isValid());
        int const buffer = 8 << 20;
        ::setsockopt(echo.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_in peerAddress{};
        peerAddress.sin_family = AF_INET;
        peerAddress.sin_port = htons(EchoPort + 1);
        ::inet_pton(AF_INET, PeerTunnelAddress, &peerAddress.sin_addr);
        QVERIFY(::bind(echo.get(), reinterpret_cast<sockaddr const*>(&peerAddress), sizeof peerAddress) == 0);
        timeval const wait{0, 200'000};
        ::setsockopt(echo.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

        // Each datagram: its flow and its number, then filler.
        std::vector<std::vector<quint32>> arrived(Flows);
        std::atomic<bool> sending{true};
        std::thread echoer([&] {
            std::array<quint32, 256> datagram{};
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            for (;;) {
                ssize_t const size = ::recvfrom(echo.get(), datagram.data(), sizeof datagram, 0,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (size < 0) {
                    if (!sending)
                        return; // quiet for a whole wait after the last send
                    continue;
                }
                if (size >= 8 && datagram[0] < Flows)
                    arrived[datagram[0]].push_back(datagram[1]);
                ::sendto(echo.get(), datagram.data(), size_t(size), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        });

        std::vector<FileDescriptor> senders;
        for (int flow = 0; flow < Flows; ++flow) {
            senders.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::setsockopt(senders.back().get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
            ::setsockopt(senders.back().get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
            int const segment = int(DatagramSize);
            QVERIFY(perSend == 1 || ::setsockopt(senders.back().get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0);
            QVERIFY(::connect(senders.back().get(), reinterpret_cast<sockaddr const*>(&peerAddress), sizeof peerAddress) == 0);
        }
        std::vector<std::vector<quint32>> echoed(Flows);
        auto const drainEchoes = [&] {
            std::array<quint32, 256> datagram{};
            for (int flow = 0; flow < Flows; ++flow) {
                while (::recv(senders[flow].get(), datagram.data(), sizeof datagram, 0) >= 8)
                    echoed[flow].push_back(datagram[1]);
            }
        };
        std::vector<quint32> burst(std::size_t(perSend) * DatagramSize / sizeof(quint32));
        for (quint32 number = 0; number < Datagrams; number += quint32(perSend)) {
            // Each round starts with another flow: when the peer falls behind on a loaded machine
            // its losses fall on the flows evenly, not on the one that always sends last.
            for (int turn = 0; turn < Flows; ++turn) {
                int const flow = int((number / quint32(perSend) + quint32(turn)) % Flows);
                for (int index = 0; index < perSend; ++index) {
                    quint32* const datagram = burst.data() + std::size_t(index) * DatagramSize / sizeof(quint32);
                    datagram[0] = quint32(flow);
                    datagram[1] = number + quint32(index);
                }
                ::send(senders[flow].get(), burst.data(), burst.size() * sizeof(quint32), 0);
            }
            drainEchoes();
            std::this_thread::sleep_for(std::chrono::microseconds(200 * perSend));
        }
        QDeadlineTimer const settle(lab::scaledMs(1000));
        while (!settle.hasExpired()) {
            drainEchoes();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sending = false;
        echoer.join();
        drainEchoes();

        for (int flow = 0; flow < Flows; ++flow) {
            for (auto const& [numbers, way] : {std::pair{&arrived[flow], "sent"}, std::pair{&echoed[flow], "echoed"}}) {
                QVERIFY2(numbers->size() >= Datagrams / 10,
                         qPrintable(QString("flow %1 %2: %3 of %4").arg(flow).arg(way).arg(numbers->size()).arg(Datagrams)));
                // The message names the first number out of order, so it is made only for one.
                auto const disorder = std::is_sorted_until(numbers->begin(), numbers->end(), std::less_equal<>());
                if (disorder != numbers->end())
                    QFAIL(qPrintable(QString("flow %1 %2 out of order: %3 after %4")
                                         .arg(flow).arg(way).arg(*disorder).arg(*(disorder - 1))));
            }
        }
        // The echoes came in runs, which the UDP reader hands to its device write lanes: the order
        // above held on that path too.
        QVERIFY2(session->laneWriteBatches() > 0 || std::thread::hardware_concurrency() < 2,
                 "no run of echoes went through the device write lanes");
        // And a queue's readers read while an earlier read was still being sealed or sent.
        QVERIFY2(session->overlappedDeviceReads() > 0 || std::thread::hardware_concurrency() < 2,
                 "the device reads never overlapped");
        session.reset();
    }

    void reportsUpAsSoonAsTheHandshakeCompletes()
    {
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        // A poll interval beyond the wait: only the completed handshake can bring the report.
        wireguard::WireguardStateNotifier notifier(session.toWeakRef(), nullptr, 3'600'000);
        QSignalSpy statistics(&notifier, &wireguard::WireguardStateNotifier::statisticChanged);
        QSignalSpy up(&notifier, &wireguard::WireguardStateNotifier::up);
        QVERIFY(up.wait(lab::scaledMs(10000)));
        QVERIFY(statistics.count() >= 1);
        QVERIFY(statistics.last().at(0).value<WireguardStats>().time_since_last_handshake >= 0);
        QCOMPARE(session->getState(), wireguard::TunnelState::Up);
        session.reset();
    }

    void keepsTryingWhileTheUtmDoesNotAnswer()
    {
        QJsonObject object = validObject();
        object.insert("server_port", WireguardPeerSilentPort);
        QSharedPointer<wireguard::Wireguard> session = manager.configure(object, utmAddress());
        wireguard::WireguardStateNotifier notifier(session.toWeakRef(), nullptr);
        QSignalSpy statistics(&notifier, &wireguard::WireguardStateNotifier::statisticChanged);
        QSignalSpy up(&notifier, &wireguard::WireguardStateNotifier::up);
        QSignalSpy lost(&notifier, &wireguard::WireguardStateNotifier::networkError);

        QVERIFY(statistics.wait(lab::scaledMs(3000)));
        QCOMPARE(session->getState(), wireguard::TunnelState::Down);
        QCOMPARE(statistics.takeFirst().at(0).value<WireguardStats>().time_since_last_handshake, -1);
        QCOMPARE(session->getWireguardStat().rx_bytes, 0u);
        QCOMPARE(up.count() + lost.count(), 0);
        session.reset(); // its UDP reader sits in recvmsg: destruction must still return
        QVERIFY(!statistics.wait(1500)); // the notifier goes quiet once the session is gone
    }

    void anUnreachableUtmRaisesTheNetworkErrorOnce()
    {
        QSharedPointer<wireguard::Wireguard> session = manager.configure(validObject(), utmAddress());
        QTRY_COMPARE_WITH_TIMEOUT(session->getState(), wireguard::TunnelState::Up, lab::scaledMs(10000));

        QVERIFY(lab::run("ip", {"-4", "route", "replace", "unreachable", "192.0.2.1/32"}));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Network error on UDP packet send: \\d+$"));
        QTest::failOnWarning(QRegularExpression("^Network error on UDP packet send"));
        QUdpSocket socket;
        for (int i = 0; i < 5; ++i) {
            socket.writeDatagram("into the tunnel", QHostAddress(PeerTunnelAddress), 9);
            QTest::qWait(50); // a pace, not a wait: datagrams apart are not read as one batch
        }
        QTRY_COMPARE_WITH_TIMEOUT(session->getState(), wireguard::TunnelState::NetworkError, lab::scaledMs(3000));

        session.reset(); // its host route was replaced, so removing it fails with a warning
        lab::run("ip", {"-4", "route", "del", "192.0.2.1/32"}); // cleanup() checks the table
    }

    void cleanupTestCase()
    {
        if (peer)
            peer->stop();
    }

private:
    static constexpr int WireguardPeerSilentPort = 51821;

    static unsigned int utmAddress() { return QHostAddress(lab::NetnsPair::UtmAddress).toIPv4Address(); }

    QJsonObject validObject() const
    {
        // A prefix wider than /32: the client keeps its own address, not the network's.
        return QJsonObject{{"client_tunnel_ipv4", QString(ClientTunnelAddress) + "/24"},
                           {"dns_ipv4", TunnelDns},
                           {"dns_suffix", "corp.test"},
                           {"public_key", peer->publicKey()},
                           {"server_port", lab::WireguardPeer::ListenPort},
                           {"forward_nets", QJsonArray{"10.99.0.0/24"}}};
    }

    void transferOverTcp(int size)
    {
        lab::TcpEchoServer server(pair.utm, PeerTunnelAddress, EchoPort);
        QVERIFY(server.isListening());
        QString const failure = lab::echoTransfer(PeerTunnelAddress, EchoPort, size);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    lab::NetnsPair pair;
    wireguard::WireguardManager manager;
    std::unique_ptr<lab::WireguardPeer> peer;
    SessionTraces untouched;
};

int main(int argc, char** argv)
{
    return lab::runTestInAgentNamespace<WireguardTunnelTest>(argc, argv);
}

#include "test_wireguard_tunnel.moc"
