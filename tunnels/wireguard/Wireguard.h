#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "DNSConfig.h"
#include "FileDescriptor.h"
#include "InterruptibleThread.h"
#include "QueueTurns.h"
#include "Routes.h"
#include "Tunnel.h"
#include "TunnelState.h"
#include "wgengine.h"

namespace wireguard {

// One running WireGuard tunnel to the UTM: the utun device, its routes and DNS change, one engine
// tunnel, a connected UDP socket and three workers (engine timers, UDP reader, utun reader), with
// reader lanes beside the utun reader (a second reader of its queue, and the readers of each
// further queue of the multi-queue device, see platform::QueueTurns), and write lanes beside the
// UDP reader that put what it opened on the device.
// Built and destroyed on the Qt main thread. The readers move packets in batches: many datagrams
// per socket call, and super-packets on the device (see Tunnel::Mode::Batched).
class Wireguard : public Tunnel {
public:
    Wireguard(X25519Key const& clientSecret, X25519Key const& serverPublic, unsigned int serverIPv4,
              unsigned short serverPort, unsigned int clientIPv4, QString const& dns, QString const& dnsSuffix);
    ~Wireguard();

    Wireguard(Wireguard const&) = delete;
    Wireguard& operator=(Wireguard const&) = delete;

    bool setRoutes(QList<std::pair<QHostAddress, int>> const& routes);
    int getState();
    WireguardStats getWireguardStat();

    void processWireguardData(WireguardResult const& result, unsigned char const* data);

    // Runs each time a handshake completes (on the UDP reader, under the engine's lock: it may
    // only notify, never call the session), so that an observer need not wait for its next poll.
    // Set it from the main thread; an empty function removes it.
    void setHandshakeListener(std::function<void()> listener);

    void keepAliveThreadFunction(std::atomic<bool>& stop);
    void udpSocketReadThreadFunction(std::atomic<bool>& stop);
    void utunReadThreadFunction(std::atomic<bool>& stop);
    // The device reader's loop on one queue of the multi-queue device: the utun reader runs it
    // on the first, a helper lane on each further one.
    void readDeviceQueue(std::atomic<bool>& stop, std::size_t queue);

    // Batches of opened packets the UDP reader handed to its device write lanes so far.
    std::uint64_t laneWriteBatches() const { return laneWrites.load(std::memory_order_relaxed); }
    // Device reads that began while the queue's previous read was still being sealed or sent.
    std::uint64_t overlappedDeviceReads() const;

    static void prepareSignals();
    static void prepareThread();

    // The persistent keep-alive interval the UTM expects from its agents.
    static constexpr unsigned short PersistentKeepaliveSeconds = 30;

private:
    struct EngineTunnelDeleter {
        void operator()(WgEngineTunnel* tunnel) const { wgengine_tunnel_free(tunnel); }
    };

    void createEngineTunnel(X25519Key const& clientSecret, X25519Key const& serverPublic);
    void openUdpSocket(unsigned int serverIPv4, unsigned short serverPort);
    void raiseNetworkError();
    void reportSendError(int error);
    // Starts the device readers: for each queue, a few threads that read it in turn.
    void startDeviceReaders();
    // Stops and joins them: all are told first, as one may wait for another's turn.
    void stopDeviceReaders();
    // The engine's session listener: calls the handshake listener.
    static void onSessionStarted(void* self);
    // The engine's timer listener: wakes the keep-alive worker to ask for its new deadline.
    static void onTimerMoved(void* self);

    Routes routes;
    DNSConfig dnsConfig;
    std::unique_ptr<WgEngineTunnel, EngineTunnelDeleter> engineTunnel;
    FileDescriptor udpSocket;
    // Readable when the engine's next timer moved earlier than the keep-alive worker sleeps for.
    FileDescriptor timerMoved;
    // Declared before the workers so that it outlives them: they raise it until they are joined.
    std::atomic<bool> networkError{false};
    std::atomic<std::uint64_t> laneWrites{0};
    std::mutex handshakeListenerMutex;
    std::function<void()> handshakeListener;
    std::unique_ptr<InterruptibleThread> keepAliveThread;
    std::unique_ptr<InterruptibleThread> udpReaderThread;
    // The turns of each device queue's readers; outlive them.
    std::vector<std::unique_ptr<platform::QueueTurns>> queueTurns;
    std::unique_ptr<InterruptibleThread> utunReaderThread;
    // Beside the utun reader: the further readers of the first queue, and those of every further
    // device queue, reading, sealing and sending its flows.
    std::vector<std::unique_ptr<InterruptibleThread>> queueReaderThreads;
};

} // namespace wireguard
