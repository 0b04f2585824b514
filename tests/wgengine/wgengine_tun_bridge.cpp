// Test program: one engine tunnel between a tun device and a connected UDP socket, moving packets
// the way the WireGuard session does (a timer thread ticking every 100 ms, a UDP reader, a tun reader).
//
//   wgengine_tun_bridge TUN PRIVATE_KEY_FILE PEER_PUBLIC_KEY PEER_IPV4 PEER_PORT KEEPALIVE
//
// Prints "ready" once the tun device exists. On stdin, "stats" prints
// "stats <seconds since handshake> <tx bytes> <rx bytes> <loss> <rtt ms>"; end of input ends it.
#include "tun_program.h"
#include "wgengine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The largest IPv4 packet or UDP datagram is 65535 bytes, so one read takes a whole one, and 65
// bytes stay free for the 32 bytes a WireGuard data message adds.
constexpr size_t kBufferSize = 65600;

using tunprogram::fail;

// Connecting the socket lets send() go without an address and makes the kernel deliver only
// datagrams from this peer's address and port.
int connectUdp(const char *address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    // 4 << 20 is 4194304 bytes, or 4 MiB. The FORCE options may exceed the system's limit but need
    // CAP_NET_ADMIN; when refused, the socket keeps its default buffers.
    const int bufferSize = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof bufferSize);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1 || ::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0)
        fail("connect");
    return fd;
}

// Three threads and main's stats loop use one tunnel at the same time with no lock here. The
// fields are set before the threads start and stay unchanged; buffers belong to each thread.
struct Bridge {
    WgEngineTunnel *tunnel;
    int tun;
    int udp;

    // Carries out one engine result; data is the output buffer given to that call. Size is a
    // length only for the write operations: for an error it holds the error code, so the default
    // case leaves it alone.
    void act(const WireguardResult &result, const uint8_t *data)
    {
        switch (result.op) {
        case WRITE_TO_NETWORK:
            ::send(udp, data, result.size, MSG_NOSIGNAL);
            break;
        case WRITE_TO_TUNNEL_IPV4:
        case WRITE_TO_TUNNEL_IPV6:
            // A packet the tun device rejects with EINVAL is dropped; other write errors end the
            // program.
            if (::write(tun, data, result.size) < 0 && errno != EINVAL)
                fail("write to tun");
            break;
        default:
            break;
        }
    }

    void timers()
    {
        std::vector<uint8_t> out(kBufferSize);
        // Starts the handshake at once, without waiting for a packet from the tun device.
        act(wgengine_force_handshake(tunnel, out.data(), kBufferSize), out.data());
        for (;;) {
            ::usleep(100000);
            act(wgengine_tick(tunnel, out.data(), kBufferSize), out.data());
        }
    }

    void fromNetwork()
    {
        std::vector<uint8_t> in(kBufferSize), out(kBufferSize);
        for (;;) {
            const ssize_t n = ::recv(udp, in.data(), in.size(), 0);
            if (n < 0) {
                // ECONNREFUSED reports an ICMP answer to an earlier send, as when the peer isn't
                // listening yet. Reading on lets a later handshake retry succeed.
                if (errno == EINTR || errno == ECONNREFUSED)
                    continue;
                fail("recv");
            }
            act(wgengine_decapsulate(tunnel, in.data(), uint32_t(n), out.data(), kBufferSize), out.data());
        }
    }

    void fromTun()
    {
        std::vector<uint8_t> in(kBufferSize), out(kBufferSize);
        for (;;) {
            const ssize_t n = ::read(tun, in.data(), in.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail("read from tun");
            }
            // Without a session this returns a handshake initiation to send, while the engine
            // queues the packet.
            act(wgengine_encapsulate(tunnel, in.data(), uint32_t(n), out.data(), kBufferSize), out.data());
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s TUN PRIVATE_KEY_FILE PEER_PUBLIC_KEY PEER_IPV4 PEER_PORT KEEPALIVE\n", argv[0]);
        return 2;
    }
    std::string privateKey;
    std::ifstream(argv[2]) >> privateKey;
    Bridge bridge{};
    bridge.tunnel = wgengine_tunnel_new(privateKey.c_str(), argv[3], nullptr, uint16_t(std::atoi(argv[6])), 1);
    if (!bridge.tunnel) {
        std::fprintf(stderr, "wgengine_tun_bridge: keys not accepted\n");
        return 1;
    }
    bridge.tun = tunprogram::openTun(argv[1]);
    bridge.udp = connectUdp(argv[4], std::atoi(argv[5]));
    std::cout << "ready" << std::endl;

    // The detached loops don't return and hold a pointer into main's frame, so main must not
    // return while they run.
    std::thread(&Bridge::timers, &bridge).detach();
    std::thread(&Bridge::fromNetwork, &bridge).detach();
    std::thread(&Bridge::fromTun, &bridge).detach();

    for (std::string line; std::getline(std::cin, line);) {
        if (line != "stats")
            continue;
        const WireguardStats s = wgengine_stats(bridge.tunnel);
        std::cout << "stats " << s.time_since_last_handshake << ' ' << s.tx_bytes << ' ' << s.rx_bytes << ' '
                  << s.estimated_loss << ' ' << s.estimated_rtt << std::endl;
    }
    // Ends the process without destructors, since the threads are still using the tunnel.
    std::_Exit(0);
}
