// One WireGuard tunnel to one peer, as the initiator: the handshake, transport keys, cookie and
// timers behind the engine's packet operations. Every public call takes the tunnel's own lock;
// the batch calls leave it only while their transport data is sealed or opened.
#pragma once

#include "clock.h"
#include "cookie.h"
#include "crypto_lanes.h"
#include "handshake.h"
#include "keypair.h"
#include "timers.h"
#include "wgengine.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace wgengine {

class Tunnel {
public:
    struct Config {
        Key privateKey;
        PublicKey peerPublicKey{};
        Key presharedKey;  // all zeros without one
        uint16_t persistentKeepaliveSeconds = 0;
        uint32_t index = 0;  // accepted for the C interface; local session indices are random
    };

    // Nothing when the keys cannot make a session.
    static std::unique_ptr<Tunnel> create(const Config &config, const Clock &clock = SystemClock::instance());
    ~Tunnel();

    WireguardResult encapsulate(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity);
    WireguardResult decapsulate(const uint8_t *datagram, size_t length, uint8_t *out, size_t capacity);
    // Several cores only when `spread` (the caller is falling behind). Up to 1 + kSealSlots
    // callers (the readers of several device queues) seal at once, each with its own contexts.
    void encapsulateBatch(WgEngineBatchItem *items, size_t count, bool spread);
    void decapsulateBatch(WgEngineBatchItem *items, size_t count, bool spread);
    WireguardResult tick(uint8_t *out, size_t capacity);
    WireguardResult forceHandshake(uint8_t *out, size_t capacity);
    WireguardStats stats();
    // When tick() next has something to do (a time already passed when that is now); nothing while
    // no timer is armed. The answer is remembered: once traffic or a handshake brings that time
    // forward, the timer listener is called (once per answer, on the thread that did it, under
    // this tunnel's lock, so it must not call back into the tunnel).
    std::optional<Duration> nextTick();
    void setTimerListener(void (*listener)(void *), void *context);
    // Called when a handshake completes, under this tunnel's lock, as the timer listener.
    void setSessionListener(void (*listener)(void *), void *context);

private:
    Tunnel(const Identity &identity, const Config &config, const Clock &clock);

    WireguardResult encapsulateLocked(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity);
    // Takes the batch's counters in order under the lock and seals outside it: on the lanes
    // when `context` is negative, else on that one lane context of the keypair.
    void sealBatch(WgEngineBatchItem *items, size_t count, std::vector<uint64_t> &counters, int context, bool spread);
    void openTransportRun(WgEngineBatchItem *items, size_t count, bool spread);
    // What an authenticated transport message changes, and what its content is for.
    WireguardResult transportOpened(const Keypair &keypair, size_t length, const uint8_t *plain, size_t plainLength,
                                    Duration now);
    WireguardResult sendInitiation(uint8_t *out, size_t capacity, bool newAttempt);
    WireguardResult sendTransport(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity);
    WireguardResult consumeResponse(const uint8_t *message, size_t length, uint8_t *out, size_t capacity);
    WireguardResult consumeCookieReply(const uint8_t *message, size_t length);
    // The checks before a transport message is opened: its size, its session, the session's age
    // and the room for its content. Null, with `refusal` set, when the message goes no further.
    std::shared_ptr<Keypair> receivingKeypair(const uint8_t *message, size_t length, const uint8_t *out,
                                              size_t capacity, Duration now, WireguardResult &refusal);
    WireguardResult consumeTransport(const uint8_t *message, size_t length, uint8_t *out, size_t capacity);
    std::shared_ptr<Keypair> sendingKeypair(Duration now);
    std::shared_ptr<Keypair> keypairForIndex(uint32_t localIndex);
    void eraseKeys();
    std::optional<Duration> nextTickLocked(Duration now);
    // Calls the timer listener when the next tick moved before the one last reported.
    void checkNextTickMoved();
    struct NextTickWatch {
        Tunnel &tunnel;
        ~NextTickWatch() { tunnel.checkNextTickMoved(); }
    };
    void dropQueued();
    bool newLocalIndex(uint32_t &index) const;

    std::mutex mutex_;
    const Clock &clock_;
    const Identity identity_;
    InitiatorHandshake handshake_;
    CookieState cookies_;
    Timers timers_;
    // Shared with a batch sealing or opening outside the lock, which a new session must not end.
    std::shared_ptr<Keypair> current_;
    std::shared_ptr<Keypair> previous_;
    bool rekeyWanted_ = false;
    void (*timerListener_)(void *) = nullptr;
    void *timerListenerContext_ = nullptr;
    void (*sessionListener_)(void *) = nullptr;
    void *sessionListenerContext_ = nullptr;
    std::optional<Duration> reportedNextTick_;  // Duration::max() when none was armed

    // The latest packet sent while no session exists; it goes out when the handshake completes.
    std::vector<uint8_t> queued_;
    size_t queuedLength_ = 0;

    std::optional<Duration> lastHandshake_;
    std::optional<Duration> initiationSentAt_;
    int32_t roundTripMs_ = -1;
    uint64_t txBytes_ = 0;
    uint64_t rxBytes_ = 0;

    // One spreading batch per direction at a time; each has its own lanes and scratch lists.
    std::mutex sealBatchMutex_;
    CryptoLanes sealLanes_;
    std::vector<uint64_t> sealCounters_;
    // Batches sealed beside the spreading one, on one cipher context each (the keypair's lane
    // sealLanes_.lanes() + slot).
    struct SealSlot {
        std::mutex mutex;
        std::vector<uint64_t> counters;
    };
    static constexpr size_t kSealSlots = WGENGINE_SEALING_CALLERS - 1;
    std::array<SealSlot, kSealSlots> sealSlots_;
    std::mutex openBatchMutex_;
    CryptoLanes openLanes_;
    std::vector<std::shared_ptr<Keypair>> openKeypairs_;
};

}  // namespace wgengine
