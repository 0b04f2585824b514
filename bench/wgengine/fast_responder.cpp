// Benchmark program, not part of the product: the UTM side of a WireGuard tunnel built on our own
// engine's keys and the tests' responder, batching the way the client does (recvmmsg/sendmmsg with
// UDP GSO/GRO, a tun device with offloads, super-packets cut before sealing and segments joined
// after opening), so that one TCP stream through the client is not held back by its peer.
//
//   wgengine_fast_responder TUN PRIVATE_KEY_FILE PORT
//
// Listens on PORT (all addresses), prints "ready" once the tun device and the socket exist, then
// reads the initiator's public key (base64) as one line of standard input. The first initiation
// that opens with that key is answered and the socket connected to its sender. From then on the
// tun device has several queues, each read by two threads in turn (as the client's are) that
// seal what they read and send it in the order read, and one thread receives the datagrams and
// opens them (spread over a few cores) while write lanes put the packets on the device, each flow
// through one queue and in order: several streams through the client then each have their own
// cores here, so that the peer is not what four streams measure. Later initiations are ignored:
// a bench round is far shorter than the rekey time. End of input ends it.
#include "crypto_lanes.h"
#include "DeviceWriteLanes.h"
#include "key_text.h"
#include "QueueTurns.h"
#include "test_responder.h"
#include "tun_program.h"
#include "TunOffload.h"
#include "UdpBatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Packets sealed or opened together.
constexpr size_t MaxBatch = 256;
// Device queues, each with its reader, and lanes writing to the device.
constexpr size_t Queues = 4;
constexpr size_t ReadersPerQueue = 2;
constexpr size_t WriteLanes = 4;

using platform::PacketBatch;
using platform::PacketView;

using tunprogram::fail;

// One queue of the multi-queue device (the first call creates it).
int openTunQueue(const std::string &name)
{
    const int fd = tunprogram::openTun(name, IFF_VNET_HDR | IFF_MULTI_QUEUE);
    const int headerSize = int(platform::VirtioNetHeaderSize);
    // TCP offloads only: the bench moves TCP streams.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0
        || ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
        fail("TUNSETOFFLOAD");
    return fd;
}

int listenUdp(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) < 0)
        fail("bind");
    platform::prepareUdpSocket(fd);
    return fd;
}

// The length the IP header gives: transport data is padded to 16 bytes.
size_t ipLength(const uint8_t *packet, size_t size)
{
    if (size >= 20 && packet[0] >> 4 == 4)
        return std::min<size_t>(size, size_t(packet[2]) << 8 | packet[3]);
    if (size >= 40 && packet[0] >> 4 == 6)
        return std::min<size_t>(size, 40 + (size_t(packet[4]) << 8 | packet[5]));
    return 0;
}

struct Responder {
    TestResponder *handshake;
    wgengine::Keypair *keys;
    std::vector<int> tun; // one descriptor per queue
    int udp;
    // Counters are taken by every queue's reader.
    std::mutex counterMutex;
    // The turns of each queue's readers.
    std::vector<platform::QueueTurns> turns;

    // Through the queue its flow hashes to: the kernel sends a flow's packets out of the queue
    // its packets last came in by, so each flow is read by one reader.
    void writeFrame(const platform::VirtioNetHeader &header, const unsigned char *packet, size_t size)
    {
        iovec parts[2] = {{const_cast<platform::VirtioNetHeader *>(&header), platform::VirtioNetHeaderSize},
                          {const_cast<unsigned char *>(packet), size}};
        const int queue = tun[platform::packetFlowHash(packet, size) % tun.size()];
        if (::writev(queue, parts, 2) < 0 && errno != EINVAL)
            fail("write to tun");
    }

    void writePackets(const PacketView *next, size_t left, unsigned char *joinRoom)
    {
        while (left > 0) {
            platform::TunFrame frame;
            const size_t taken = platform::nextTunFrame(next, left, joinRoom, platform::MaxTunFrameSize, frame);
            writeFrame(frame.header, frame.packet, frame.size);
            next += taken;
            left -= taken;
        }
    }

    // Opening spreads over lanes as the client's does; the device writes go to write lanes by flow.
    void fromNetwork()
    {
        wgengine::CryptoLanes lanes;
        platform::DeviceWriteLanes writers(WriteLanes, [this](const PacketView *packets, size_t count, unsigned char *room) {
            writePackets(packets, count, room);
        });
        constexpr size_t Sets = platform::DeviceWriteLanes::Batches;
        size_t set = 0;
        platform::UdpBatchReceiver receiver(udp);
        PacketBatch datagrams(0, 0), packets(0, 0);
        std::vector<unsigned char> plainSets(Sets * MaxBatch * 2048);
        std::vector<PacketView> transport;
        std::vector<char> opened;
        for (;;) {
            if (receiver.receive(datagrams) < 0) {
                if (errno == EINTR || errno == ECONNREFUSED)
                    continue;
                fail("recvmmsg");
            }
            for (size_t first = 0; first < datagrams.size(); first += MaxBatch) {
                transport.clear();
                for (size_t i = first; i < datagrams.size() && i < first + MaxBatch; ++i) {
                    const PacketView d = datagrams[i];
                    if (d.size > wgengine::transport::kOverhead
                        && wgengine::loadLe32(d.data) == uint32_t(wgengine::MessageType::TransportData)
                        && d.size - wgengine::transport::kOverhead <= 2048)
                        transport.push_back(d); // not keep-alives, handshakes or anything too large
                }
                opened.assign(transport.size(), 0);
                unsigned char *const plain = plainSets.data() + set * MaxBatch * 2048;
                lanes.run(transport.size(), true, [&](unsigned lane, size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i)
                        opened[i] = keys->openOnLane(lane, plain + i * 2048, transport[i].data, transport[i].size);
                });
                packets.clear();
                for (size_t i = 0; i < transport.size(); ++i) {
                    unsigned char *content = plain + i * 2048;
                    if (!opened[i] || !keys->accept(wgengine::loadLe64(transport[i].data + wgengine::transport::kCounter)))
                        continue;
                    if (const size_t length = ipLength(content, transport[i].size - wgengine::transport::kOverhead))
                        packets.reference(content, length);
                }
                if (packets.empty())
                    continue;
                writers.write(set, packets.data(), packets.size());
                set = (set + 1) % Sets;
                writers.waitWritten(set);
            }
        }
    }

    // One of a queue's readers: reads in its turn, seals on its own cipher context, sends in the
    // order read.
    void fromTun(size_t queue, size_t reader)
    {
        platform::QueueTurns &queueTurns = turns[queue];
        const std::atomic<bool> never{false};
        const unsigned lane = unsigned(queue * ReadersPerQueue + reader);
        platform::UdpBatchSender sender(udp);
        std::vector<unsigned char> frame(platform::MaxTunFrameSize);
        PacketBatch packets(MaxBatch, 2048);
        // Sealed back to back, so that equal sizes leave as one segmented send.
        std::vector<unsigned char> sealedBytes(MaxBatch * (2048 + wgengine::transport::kOverhead + 16));
        std::vector<PacketView> sealed;
        std::vector<uint64_t> counters(MaxBatch);
        for (;;) {
            // The counters too are taken in the read turn, so that they leave in order.
            queueTurns.awaitReadTurn(never);
            const ssize_t n = ::read(tun[queue], frame.data(), frame.size());
            if (n < 0 && errno != EINTR)
                fail("read from tun");
            packets.clear();
            sealed.clear();
            const bool usable = n > 0 && platform::splitTunFrame(frame.data(), size_t(n), packets);
            if (usable) {
                std::lock_guard lock(counterMutex);
                for (size_t i = 0; i < packets.size(); ++i) {
                    if (!keys->takeCounter(counters[i]))
                        fail("counter");
                }
            }
            const uint64_t ticket = queueTurns.endReadTurn(usable);
            if (!usable)
                continue;
            platform::SendTurn turn(queueTurns, ticket, never);
            size_t used = 0;
            for (size_t i = 0; i < packets.size(); ++i) {
                sealed.push_back({sealedBytes.data() + used, wgengine::Keypair::transportSize(packets[i].size)});
                used += sealed.back().size;
                if (!keys->sealOnLane(lane, sealed[i].data, counters[i], packets[i].data, packets[i].size))
                    fail("seal");
            }
            turn.await();
            sender.send(sealed.data(), sealed.size());
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TUN PRIVATE_KEY_FILE PORT\n", argv[0]);
        return 2;
    }
    std::string privateText, initiatorText;
    std::ifstream(argv[2]) >> privateText;
    wgengine::Key privateKey;
    if (!wgengine::decodeKey(privateText.c_str(), privateKey.data())) {
        std::fprintf(stderr, "wgengine_fast_responder: private key not accepted\n");
        return 1;
    }
    std::vector<int> tun;
    for (size_t queue = 0; queue < Queues; ++queue)
        tun.push_back(openTunQueue(argv[1]));
    const int udp = listenUdp(std::atoi(argv[3]));
    std::cout << "ready" << std::endl;
    wgengine::PublicKey initiator;
    if (!std::getline(std::cin, initiatorText) || !wgengine::decodeKey(initiatorText.c_str(), initiator.data())) {
        std::fprintf(stderr, "wgengine_fast_responder: initiator key not accepted\n");
        return 1;
    }
    TestResponder handshake(privateKey, initiator);
    std::vector<uint8_t> message(65536);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(udp, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("recvfrom");
        }
        if (!handshake.consumeInitiation(message.data(), size_t(n)))
            continue;
        const auto response = handshake.createResponse(0x5eed, std::chrono::nanoseconds(0), std::max<unsigned>(wgengine::CryptoLanes::kMaxLanes, Queues * ReadersPerQueue));
        if (::connect(udp, reinterpret_cast<sockaddr *>(&from), fromSize) < 0)
            fail("connect");
        if (::send(udp, response.data(), response.size(), 0) < 0)
            fail("send response");
        break;
    }
    Responder responder{&handshake, handshake.keypair(), tun, udp, {}, std::vector<platform::QueueTurns>(Queues)};
    std::thread(&Responder::fromNetwork, &responder).detach();
    for (size_t queue = 0; queue < Queues; ++queue) {
        for (size_t reader = 0; reader < ReadersPerQueue; ++reader)
            std::thread(&Responder::fromTun, &responder, queue, reader).detach();
    }
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::_Exit(0);
}
