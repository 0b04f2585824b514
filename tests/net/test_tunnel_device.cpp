#include "FileDescriptor.h"
#include "InterruptibleThread.h"
#include "NetnsPair.h"
#include "NetworkServices.h"
#include "Prerequisite.h"
#include "ThreadState.h"
#include "TimeScale.h"
#include "Tunnel.h"
#include "TunOffload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

Q_LOGGING_CATEGORY(kavroTunnelTest, "kavroTunnelTest", QtDebugMsg)

namespace {

constexpr unsigned int ClientAddress = 0x0A000005;   // 10.0.0.5
constexpr char RemoteAddress[] = "10.0.0.9";
constexpr quint16 RemotePort = 5555;

void onWake(int) {}

QString interfaceName(const Tunnel& tunnel)
{
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(tunnel.getInterfaceIndex(), name) ? QString::fromLatin1(name) : QString();
}

quint16 ipv4Checksum(const unsigned char* header, int length)
{
    quint32 sum = 0;
    for (int i = 0; i < length; i += 2)
        sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

// One IPv4/UDP datagram in utun framing (UDP checksum 0: none).
QByteArray utunUdpPacket(quint32 source, quint16 sourcePort, quint32 destination, quint16 destinationPort,
                         const QByteArray& payload)
{
    QByteArray packet(4 + 20 + 8, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(packet.data());
    bytes[3] = 2;
    unsigned char* ip = bytes + 4;
    const int total = 20 + 8 + payload.size();
    ip[0] = 0x45;
    ip[2] = static_cast<unsigned char>(total >> 8);
    ip[3] = static_cast<unsigned char>(total);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    for (int i = 0; i < 4; ++i) {
        ip[12 + i] = static_cast<unsigned char>(source >> (24 - 8 * i));
        ip[16 + i] = static_cast<unsigned char>(destination >> (24 - 8 * i));
    }
    const quint16 checksum = ipv4Checksum(ip, 20);
    ip[10] = static_cast<unsigned char>(checksum >> 8);
    ip[11] = static_cast<unsigned char>(checksum);
    unsigned char* udp = ip + 20;
    udp[0] = static_cast<unsigned char>(sourcePort >> 8);
    udp[1] = static_cast<unsigned char>(sourcePort);
    udp[2] = static_cast<unsigned char>(destinationPort >> 8);
    udp[3] = static_cast<unsigned char>(destinationPort);
    udp[4] = static_cast<unsigned char>((8 + payload.size()) >> 8);
    udp[5] = static_cast<unsigned char>(8 + payload.size());
    return packet + payload;
}

// Reads the tunnel on a worker as the transports do and keeps every packet it sees.
class PacketCollector {
public:
    explicit PacketCollector(Tunnel& tunnel) : tunnel(tunnel)
    {
        worker = std::make_unique<InterruptibleThread>(&PacketCollector::readLoop, this, &PacketCollector::onFailure,
                                                       kavroTunnelTest);
    }
    ~PacketCollector() { stop(); }
    // Stops and joins the reader.
    void stop() { worker.reset(); }

    // The first packet read whose bytes contain the marker, or empty.
    QByteArray packetContaining(const QByteArray& marker)
    {
        QMutexLocker lock(&mutex);
        for (const QByteArray& packet : packets) {
            if (packet.contains(marker))
                return packet;
        }
        return {};
    }

    std::atomic<bool> failed{false};
    std::atomic<int> interruptedReads{0};
    std::atomic<pid_t> readerThread{0};

private:
    void readLoop(std::atomic<bool>& stop)
    {
        InterruptibleThread::prepareThread(kavroTunnelTest());
        readerThread = lab::currentThreadId();
        unsigned char buffer[2048];
        while (!stop.load()) {
            const long count = tunnel.readData(buffer, sizeof(buffer));
            if (count == 0) {
                ++interruptedReads;
                continue;
            }
            QMutexLocker lock(&mutex);
            packets.append(QByteArray(reinterpret_cast<const char*>(buffer), int(count)));
        }
    }
    void onFailure() { failed = true; }

    Tunnel& tunnel;
    QMutex mutex;
    QList<QByteArray> packets;
    std::unique_ptr<InterruptibleThread> worker;
};

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool ip(const QStringList& arguments)
{
    QByteArray output;
    const bool ok = lab::run(QStringLiteral("ip"), arguments, &output);
    if (!ok)
        qWarning() << "ip" << arguments << output;
    return ok;
}

// Packets the host received from the tunnel's user side: every write that reached the device.
qint64 receivedPackets(const QString& name)
{
    QFile counter(QStringLiteral("/sys/class/net/%1/statistics/rx_packets").arg(name));
    return counter.open(QIODevice::ReadOnly) ? counter.readAll().trimmed().toLongLong() : -1;
}

} // namespace

class TunnelDeviceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root to build network namespaces");
        InterruptibleThread::prepareSignals(onWake, kavroTunnelTest());
    }

    void comesUpConfiguredAndGoesWithItsOwner()
    {
        QString firstName;
        QString secondName;
        {
            Tunnel first(ClientAddress);
            Tunnel second(ClientAddress + 1);
            firstName = interfaceName(first);
            secondName = interfaceName(second);
            QVERIFY(firstName.startsWith(QLatin1String("utun")));
            QVERIFY(secondName.startsWith(QLatin1String("utun")));
            QVERIFY(firstName != secondName);
            QVERIFY(first.getInterfaceIndex() != second.getInterfaceIndex());

            const platform::InterfaceState state = platform::readInterfaceState(firstName.toStdString());
            QVERIFY(state.exists);
            QVERIFY(state.flags & IFF_UP);
            QVERIFY(state.flags & IFF_POINTOPOINT);
            QCOMPARE(state.mtu, 1420);
            QVERIFY(state.hasIPv4);
            QCOMPARE(ntohl(state.address), ClientAddress);
            QCOMPARE(ntohl(state.peer), ClientAddress);
            QCOMPARE(ntohl(state.netmask), 0xFFFFFFFFu);
        }
        QCOMPARE(::if_nametoindex(firstName.toLatin1().constData()), 0u);
        QCOMPARE(::if_nametoindex(secondName.toLatin1().constData()), 0u);
    }

    void carriesUdpEachWayWithTheFamilyHeader()
    {
        Tunnel tunnel(ClientAddress);
        const QString name = interfaceName(tunnel);
        QVERIFY(ip({"-4", "route", "add", QString::fromLatin1(RemoteAddress) + "/32", "dev", name}));
        PacketCollector collector(tunnel);

        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(socket >= 0);
        const auto closeSocket = qScopeGuard([socket] { ::close(socket); });
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(ClientAddress);
        QCOMPARE(::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        socklen_t length = sizeof(local);
        QCOMPARE(::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length), 0);

        // Out: what the host sends into the tunnel is read with the IPv4 header 00 00 00 02.
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(RemotePort);
        ::inet_pton(AF_INET, RemoteAddress, &remote.sin_addr);
        QCOMPARE(::sendto(socket, "outbound", 8, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 8);
        QTRY_VERIFY(!collector.packetContaining("outbound").isEmpty());
        const QByteArray out = collector.packetContaining("outbound");
        QCOMPARE(out.left(4), QByteArray::fromHex("00000002"));
        QCOMPARE(quint8(out[4]) >> 4, 4);
        QCOMPARE(quint8(out[4 + 9]), quint8(IPPROTO_UDP));
        QCOMPARE(out.mid(4 + 16, 4), QByteArray::fromHex("0a000009"));

        // In: a packet written with the header reaches the host's socket without it.
        const QByteArray in = utunUdpPacket(ntohl(remote.sin_addr.s_addr), RemotePort, ClientAddress,
                                            ntohs(local.sin_port), "inbound");
        tunnel.writeData(reinterpret_cast<const unsigned char*>(in.constData()), in.size());
        pollfd readable{socket, POLLIN, 0};
        QCOMPARE(::poll(&readable, 1, 3000), 1);
        char received[64] = {};
        QCOMPARE(::recv(socket, received, sizeof(received), 0), ssize_t(7));
        QCOMPARE(QByteArray(received, 7), QByteArray("inbound"));
        QVERIFY(!collector.failed);
    }

    void marksIPv6PacketsWithTheirFamily()
    {
        Tunnel tunnel(ClientAddress);
        const QString name = interfaceName(tunnel);
        KAVRO_REQUIRE(ip({"-6", "addr", "add", "fd00:5::5/128", "dev", name, "nodad"}), "IPv6 is disabled in this namespace");
        QVERIFY(ip({"-6", "route", "add", "fd00:5::9/128", "dev", name}));
        PacketCollector collector(tunnel);

        const int socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(socket >= 0);
        const auto closeSocket = qScopeGuard([socket] { ::close(socket); });
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(RemotePort);
        ::inet_pton(AF_INET6, "fd00:5::9", &remote.sin6_addr);
        QCOMPARE(::sendto(socket, "sixfold", 7, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 7);
        QTRY_VERIFY(!collector.packetContaining("sixfold").isEmpty());
        const QByteArray out = collector.packetContaining("sixfold");
        QCOMPARE(out.left(4), QByteArray::fromHex("0000001e"));
        QCOMPARE(quint8(out[4]) >> 4, 6);
    }

    void idleReaderIsWokenByTheStop()
    {
        Tunnel tunnel(ClientAddress);
        PacketCollector collector(tunnel);
        QVERIFY(lab::waitUntil([&collector] { return collector.readerThread && lab::threadSleeps(collector.readerThread); }));
        // A reader the stop does not wake blocks here until the test's time-out.
        collector.stop();
        QVERIFY(collector.interruptedReads >= 1);
        QVERIFY(!collector.failed);
    }

    void failureThrowsAndLeavesNothingOpen()
    {
        // In this private mount namespace a device that is no tun control makes TUNSETIFF fail.
        QCOMPARE(::mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr), 0);
        const auto unmount = qScopeGuard([] { ::umount2("/dev/net/tun", MNT_DETACH); });
        const int before = openDescriptors();
        try {
            Tunnel tunnel(ClientAddress);
            QFAIL("a tunnel was made without a tun device");
        } catch (const std::system_error& error) {
            QVERIFY2(QByteArray(error.what()).startsWith("ioctl call failed."), error.what());
            QCOMPARE(error.code(), std::error_code(ENOTTY, std::generic_category()));
        }
        QCOMPARE(openDescriptors(), before);
    }

    // The kernel sends a flow out of the queue through which its packets were last written: a
    // multi-queue device writes each flow through the queue that reads it, so that replies never
    // move a flow to another queue (and reader) mid-stream.
    void multiQueueRepliesKeepEachFlowOnItsQueue()
    {
        Tunnel tunnel(ClientAddress, Tunnel::Mode::Batched, 4);
        QCOMPARE(tunnel.queueCount(), std::size_t(4));
        QVERIFY(ip({"-4", "route", "add", QString::fromLatin1(RemoteAddress) + "/32", "dev", interfaceName(tunnel)}));

        constexpr int Flows = 8;
        std::vector<FileDescriptor> sockets;
        std::vector<quint16> ports;
        for (int flow = 0; flow < Flows; ++flow) {
            sockets.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(ClientAddress);
            QCOMPARE(::bind(sockets.back().get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
            socklen_t length = sizeof(local);
            QCOMPARE(::getsockname(sockets.back().get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
            ports.push_back(ntohs(local.sin_port));
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(RemotePort);
        ::inet_pton(AF_INET, RemoteAddress, &remote.sin_addr);

        // Sends one datagram of the flow and answers the queue that read it, -1 for none. The
        // queues are read without waiting: the empty ones answer at once, and never block.
        platform::PacketBatch packets(256, Tunnel::PacketSlotSize);
        auto const frameRoom = std::make_unique<unsigned char[]>(platform::MaxTunFrameSize);
        auto const queueOf = [&](int flow) {
            ::sendto(sockets[flow].get(), "out", 3, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
            int found = -1;
            lab::waitUntil([&] {
                for (std::size_t queue = 0; queue < tunnel.queueCount(); ++queue) {
                    packets.clear();
                    if (tunnel.readWaitingPackets(packets, queue, frameRoom.get()) != Tunnel::WaitingRead::Read)
                        continue;
                    for (std::size_t i = 0; i < packets.size(); ++i) {
                        unsigned char const* const udp = packets[i].data + 20;
                        if (packets[i].size >= 28 && packets[i].data[9] == IPPROTO_UDP
                            && (udp[0] << 8 | udp[1]) == ports[flow])
                            found = int(queue);
                    }
                }
                return found >= 0;
            }, 3000);
            return found;
        };
        std::vector<int> first(Flows);
        for (int flow = 0; flow < Flows; ++flow) {
            first[flow] = queueOf(flow);
            QVERIFY(first[flow] >= 0);
        }
        // Eight flows over four queues all on one: a device whose queues are not in use.
        QVERIFY(std::count(first.begin(), first.end(), first[0]) < Flows);

        for (int flow = 0; flow < Flows; ++flow) {
            QByteArray const reply = utunUdpPacket(ntohl(remote.sin_addr.s_addr), RemotePort, ClientAddress, ports[flow],
                                                   "in").mid(4);
            platform::PacketView const view{reinterpret_cast<unsigned char*>(const_cast<char*>(reply.constData())),
                                            std::size_t(reply.size())};
            tunnel.writePackets(&view, 1);
            pollfd readable{sockets[flow].get(), POLLIN, 0};
            QCOMPARE(::poll(&readable, 1, lab::scaledMs(3000)), 1);
            char received[8] = {};
            QCOMPARE(::recv(sockets[flow].get(), received, sizeof(received), 0), ssize_t(2));
        }
        for (int flow = 0; flow < Flows; ++flow)
            QCOMPARE(queueOf(flow), first[flow]);
    }

    void headerOnlyWriteIsDropped()
    {
        Tunnel tunnel(ClientAddress);
        const QString name = interfaceName(tunnel);
        const qint64 before = receivedPackets(name);
        const unsigned char headerOnly[4] = {0, 0, 0, 2};
        tunnel.writeData(headerOnly, sizeof(headerOnly));
        QCOMPARE(receivedPackets(name), before);
        // A whole packet is counted, so the count above would have seen a write.
        const QByteArray packet = utunUdpPacket(0x0a000009, RemotePort, ClientAddress, RemotePort, "counted");
        tunnel.writeData(reinterpret_cast<const unsigned char*>(packet.constData()), packet.size());
        QCOMPARE(receivedPackets(name), before + 1);
    }
};

int main(int argc, char** argv)
{
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        TunnelDeviceTest test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_tunnel_device.moc"
