/*
 * Carries IP packets over a WireGuard session that this side opens: outgoing packets are sealed,
 * or parked while no session exists, and incoming datagrams are sorted by message type. A
 * handshake response matching the pending local index installs a new current_ keypair, moves the
 * old one to previous_ and releases the parked packet. Calls report events to timers_, and tick()
 * carries out what timers_ says is due. mutex_ guards this state; batches take counters or
 * sessions under it, run the cipher without it, then retake it to record results. Batch mutexes
 * come before mutex_; the reverse order could deadlock.
 */
#include "tunnel.h"

#include "ip_packet.h"
#include "messages.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace wgengine {

static_assert(CryptoLanes::kMinSpread == WGENGINE_MIN_SPREAD_BATCH, "the C interface states the engine's bound");

namespace {

WireguardResult done() { return {WIREGUARD_DONE, 0}; }
WireguardResult toNetwork(size_t size) { return {WRITE_TO_NETWORK, size}; }
// The size field carries the error code here, so it is a byte count only when op is one of the
// write operations.
WireguardResult error(WireguardErrorCode code) { return {WIREGUARD_ERROR, uint64_t(code)}; }

// Spreads handshake retries by a random delay from zero up to the maximum, both included. The + 1
// makes the maximum reachable: for 333 ms the range is 334, so a random value of 1001 gives 333
// and 1002 gives 0.
Duration retryJitter()
{
    uint16_t random = 0;
    RAND_bytes(reinterpret_cast<unsigned char *>(&random), sizeof random);
    const auto range = std::chrono::duration_cast<std::chrono::milliseconds>(kRekeyTimeoutJitterMax).count() + 1;
    return std::chrono::milliseconds(random % range);
}

}  // namespace

std::unique_ptr<Tunnel> Tunnel::create(const Config &config, const Clock &clock)
{
    const auto identity = Identity::create(config.privateKey, config.peerPublicKey, config.presharedKey);
    if (!identity)
        return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<Tunnel>(new Tunnel(*identity, config, clock));
}

// handshake_ and cookies_ are built from the member identity_, not the parameter, so identity_
// must stay declared before them in the class. The clock is held by reference and must outlive the
// tunnel. queued_ gets its full size once and is not resized later, so no reallocation leaves a
// stray copy of a packet behind.
Tunnel::Tunnel(const Identity &identity, const Config &config, const Clock &clock)
    : clock_(clock)
    , identity_(identity)
    , handshake_(identity_)
    , cookies_(identity_)
    , timers_(config.persistentKeepaliveSeconds, clock.monotonic())
    , queued_(kMaxPacketSize)
{
}

Tunnel::~Tunnel()
{
    OPENSSL_cleanse(queued_.data(), queued_.size());
}

WireguardResult Tunnel::encapsulate(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity)
{
    std::lock_guard lock(mutex_);
    // Declared after the lock, so it is destroyed first: the check for an earlier tick still runs
    // under mutex_, after the result is settled. Swapping the two lines would read the timers
    // unlocked.
    NextTickWatch watch{*this};
    return encapsulateLocked(packet, length, out, capacity);
}

// Needs mutex_ held. With a usable session the packet is sealed into out; without one it is parked
// and out may receive a handshake initiation instead, so a write result does not mean that this
// packet was sent.
WireguardResult Tunnel::encapsulateLocked(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity)
{
    // The upper bound also protects the copy into queued_, which holds exactly kMaxPacketSize
    // bytes.
    if (!packet || length == 0 || length > kMaxPacketSize)
        return error(WIREGUARD_ERR_INVALID_PACKET);
    const Duration now = clock_.monotonic();
    if (sendingKeypair(now)) {
        const WireguardResult result = sendTransport(packet, length, out, capacity);
        // Reported here and not in sendTransport, because keep-alives also go through that method
        // and must not count as data.
        if (result.op == WRITE_TO_NETWORK)
            timers_.dataSent(now);
        return result;
    }
    // Only the latest packet is kept; what is left of a longer one before it is wiped.
    if (queuedLength_ > length)
        OPENSSL_cleanse(queued_.data() + length, queuedLength_ - length);
    std::memcpy(queued_.data(), packet, length);
    queuedLength_ = length;
    // The packet is parked before this test, so it stays queued even if the initiation fails, for
    // instance because out is too small. A pending handshake is left to its retry timer.
    if (!handshake_.isPending() && timers_.mayStartHandshake(now))
        return sendInitiation(out, capacity, true);
    return done();
}

// Dispatches on the first four bytes, read as one little-endian number. The type is one byte
// followed by three reserved zero bytes, so a datagram with a nonzero reserved byte matches no
// case and ends as an invalid packet.
WireguardResult Tunnel::decapsulate(const uint8_t *datagram, size_t length, uint8_t *out, size_t capacity)
{
    std::lock_guard lock(mutex_);
    NextTickWatch watch{*this};
    if (!datagram || length < 4)
        return error(WIREGUARD_ERR_INVALID_PACKET);
    switch (MessageType(loadLe32(datagram))) {
    case MessageType::HandshakeResponse:
        return consumeResponse(datagram, length, out, capacity);
    case MessageType::CookieReply:
        return consumeCookieReply(datagram, length);
    case MessageType::TransportData:
        return consumeTransport(datagram, length, out, capacity);
    case MessageType::HandshakeInitiation:
        // This side always initiates; the peer's initiations are not answered.
        return error(length == initiation::kSize ? WIREGUARD_ERR_UNEXPECTED_PACKET : WIREGUARD_ERR_INVALID_PACKET);
    }
    return error(WIREGUARD_ERR_INVALID_PACKET);
}

void Tunnel::encapsulateBatch(WgEngineBatchItem *items, size_t count, bool spread)
{
    // The first batch takes the spreading lanes; one that finds them busy (another device queue's
    // reader sealing) takes a free single-context slot instead, and only when every slot is busy
    // waits for the first.
    std::unique_lock lanes(sealBatchMutex_, std::try_to_lock);
    if (!lanes.owns_lock()) {
        for (size_t slot = 0; slot < sealSlots_.size(); ++slot) {
            // Trying and moving on keeps a caller from waiting behind one busy slot while another
            // is free. The lock is held until sealBatch returns, since the slot's counters and its
            // cipher context belong to one batch at a time.
            std::unique_lock taken(sealSlots_[slot].mutex, std::try_to_lock);
            if (!taken.owns_lock())
                continue;
            // Slot contexts follow those of the spreading lanes: with 4 lanes, slot 0 uses context
            // 4 and slot 1 context 5. consumeResponse sizes each keypair to match, so the two
            // places must change together.
            sealBatch(items, count, sealSlots_[slot].counters, int(sealLanes_.lanes() + slot), false);
            return;
        }
        lanes.lock();
    }
    sealBatch(items, count, sealCounters_, -1, spread);
}

// Works in three steps: check items and take counters under mutex_, seal without it, then record
// the outcome under it again. The caller must hold the mutex that guards counters and the chosen
// contexts.
void Tunnel::sealBatch(WgEngineBatchItem *items, size_t count, std::vector<uint64_t> &counters, int context,
                       bool spread)
{
    // This reference keeps the session alive while sealing runs unlocked, even if a new handshake
    // or eraseKeys() drops it from the tunnel. Declared outside the locked blocks, it is also
    // released after them.
    std::shared_ptr<Keypair> keypair;
    Duration now{};
    counters.resize(count);
    {
        std::lock_guard lock(mutex_);
        NextTickWatch watch{*this};
        now = clock_.monotonic();
        keypair = sendingKeypair(now);
        if (!keypair) {
            // No session: each packet is queued in turn and may start the handshake.
            for (size_t i = 0; i < count; ++i)
                items[i].result = encapsulateLocked(items[i].input, items[i].input_length, items[i].output,
                                                    items[i].output_capacity);
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            WgEngineBatchItem &item = items[i];
            const size_t size = Keypair::transportSize(item.input_length);
            // The counter is taken last, so a refused item does not use one up. Results written
            // here also tell the sealing step which items to handle.
            if (!item.input || item.input_length == 0 || item.input_length > kMaxPacketSize)
                item.result = error(WIREGUARD_ERR_INVALID_PACKET);
            else if (!item.output || item.output_capacity < size)
                item.result = error(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL);
            else if (!keypair->takeCounter(counters[i]))
                item.result = error(WIREGUARD_ERR_NO_SESSION);
            else
                item.result = toNetwork(size);
        }
    }
    // Each counter is the cipher nonce for its packet and must not be used twice under one key. An
    // item that fails to seal therefore does not give its counter back; the gap does no harm,
    // since the receiver accepts skipped counters.
    const auto seal = [&](unsigned lane, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            WgEngineBatchItem &item = items[i];
            if (item.result.op == WRITE_TO_NETWORK
                && !keypair->sealOnLane(lane, item.output, counters[i], item.input, item.input_length))
                item.result = error(WIREGUARD_ERR_INTERNAL);
        }
    };
    // A slot batch runs on the calling thread with its one context, whatever spread says; a
    // negative context hands the work to the lanes.
    if (context >= 0)
        seal(unsigned(context), 0, count);
    else
        sealLanes_.run(count, spread, seal);
    std::lock_guard lock(mutex_);
    NextTickWatch watch{*this};
    bool sent = false;
    // Bytes are counted only now because sealing may have turned some items into errors.
    for (size_t i = 0; i < count; ++i) {
        if (items[i].result.op == WRITE_TO_NETWORK) {
            txBytes_ += items[i].result.size;
            sent = true;
        }
    }
    if (sent) {
        // The timers see the batch as one event, at the time its counters were taken.
        timers_.anyPacketSent(now);
        timers_.dataSent(now);
        // An earlier wish for a rekey is kept; it is cleared when an initiation is sent, a
        // handshake completes or the keys are erased.
        rekeyWanted_ = rekeyWanted_ || keypair->wantsRekey(now);
    }
}

// Keeps the batch mutex throughout, as openKeypairs_ and the opening lanes serve one batch at a
// time. Handling items strictly in order matters: a handshake response in the middle installs the
// session that later transport messages may need.
void Tunnel::decapsulateBatch(WgEngineBatchItem *items, size_t count, bool spread)
{
    std::lock_guard batch(openBatchMutex_);
    const auto isTransport = [](const WgEngineBatchItem &item) {
        return item.input && item.input_length >= 4 && MessageType(loadLe32(item.input)) == MessageType::TransportData;
    };
    // Runs of transport data are opened together; every other message in its place, alone.
    size_t start = 0;
    while (start < count) {
        size_t end = start;
        while (end < count && isTransport(items[end]))
            ++end;
        // A lone transport message takes the single path, which avoids the lanes. For transport,
        // transport, response, transport, the first two are opened together and the other two go
        // through decapsulate() one by one.
        if (end - start >= 2) {
            openTransportRun(items + start, end - start, spread);
            start = end;
            continue;
        }
        WgEngineBatchItem &item = items[start++];
        item.result = decapsulate(item.input, item.input_length, item.output, item.output_capacity);
    }
}

// Opens a run in three passes: find sessions and refuse hopeless items under mutex_, decrypt
// without it, then commit counters and timers under it. Every input was already seen to be
// non-null and at least 4 bytes long by the caller.
void Tunnel::openTransportRun(WgEngineBatchItem *items, size_t count, bool spread)
{
    // A null entry means that the item is finished and its result already set; the later passes
    // skip it.
    openKeypairs_.assign(count, nullptr);
    {
        std::lock_guard lock(mutex_);
        const Duration now = clock_.monotonic();
        for (size_t i = 0; i < count; ++i) {
            WgEngineBatchItem &item = items[i];
            std::shared_ptr<Keypair> keypair =
                receivingKeypair(item.input, item.input_length, item.output, item.output_capacity, now, item.result);
            if (!keypair)
                continue;
            // An early look that spares decrypting an old or repeated counter. It does not record
            // the counter, since a forged message could otherwise use up the number of a genuine
            // one.
            if (!keypair->mayAccept(loadLe64(item.input + transport::kCounter)))
                item.result = error(WIREGUARD_ERR_REPLAYED);
            else
                openKeypairs_[i] = std::move(keypair);
        }
    }
    // Lanes share openKeypairs_ without a lock because each writes only the entries of its own
    // range.
    openLanes_.run(count, spread, [&](unsigned lane, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (openKeypairs_[i] && !openKeypairs_[i]->openOnLane(lane, items[i].output, items[i].input, items[i].input_length)) {
                items[i].result = error(WIREGUARD_ERR_INVALID_AEAD);
                openKeypairs_[i].reset();
            }
        }
    });
    {
        std::lock_guard lock(mutex_);
        NextTickWatch watch{*this};
        const Duration now = clock_.monotonic();
        // In the items' order, so that a counter repeated within the batch counts once.
        for (size_t i = 0; i < count; ++i) {
            if (!openKeypairs_[i])
                continue;
            WgEngineBatchItem &item = items[i];
            // Recorded only after authentication. If items 0 and 1 both carry an unseen counter 7,
            // both pass the early look and both decrypt, but here item 0 is accepted and item 1 is
            // refused as replayed.
            if (!openKeypairs_[i]->accept(loadLe64(item.input + transport::kCounter)))
                item.result = error(WIREGUARD_ERR_REPLAYED);
            else
                item.result = transportOpened(*openKeypairs_[i], item.input_length, item.output,
                                              item.input_length - transport::kOverhead, now);
        }
    }
    openKeypairs_.clear();  // outside the lock: the last holder of an ended session frees it here
}

// Performs at most one due action per call. There is no NextTickWatch, so a tick does not call the
// timer listener; the caller learns the new time by asking nextTick() again.
WireguardResult Tunnel::tick(uint8_t *out, size_t capacity)
{
    std::lock_guard lock(mutex_);
    const Duration now = clock_.monotonic();
    switch (timers_.due(now, handshake_.isPending(), sendingKeypair(now) != nullptr, rekeyWanted_)) {
    case Timers::Action::EraseKeys:
        eraseKeys();
        timers_.keysErased();
        return done();
    case Timers::Action::AbandonHandshake:
        // Giving up also wipes the parked packet. A packet sent later is parked afresh and may
        // start another handshake.
        handshake_.clear();
        dropQueued();
        timers_.handshakeAbandoned(now);
        return done();
    case Timers::Action::RetryHandshake:
        // False marks a retry within the running attempt; true, below, starts a new one. Both
        // build a complete new initiation with a new index, so an answer to the earlier one no
        // longer matches.
        return sendInitiation(out, capacity, false);
    case Timers::Action::NewHandshake:
        return sendInitiation(out, capacity, true);
    case Timers::Action::SendKeepalive:
        // A null packet of length zero is sealed as a keep-alive.
        return sendTransport(nullptr, 0, out, capacity);
    case Timers::Action::None:
        break;
    }
    return done();
}

WireguardResult Tunnel::forceHandshake(uint8_t *out, size_t capacity)
{
    std::lock_guard lock(mutex_);
    NextTickWatch watch{*this};
    // An initiation still waiting for its answer and younger than REKEY_TIMEOUT stands: a second
    // one would take a new index, so the answer to the first (the peer answers only one of two
    // initiations that close) would be refused and the handshake wait for its retry.
    if (handshake_.isPending() && !timers_.mayStartHandshake(clock_.monotonic()))
        return done();
    return sendInitiation(out, capacity, true);
}

std::optional<Duration> Tunnel::nextTick()
{
    std::lock_guard lock(mutex_);
    const std::optional<Duration> next = nextTickLocked(clock_.monotonic());
    // With no timer armed, the maximum is stored so that any time armed later counts as earlier
    // and wakes the listener.
    reportedNextTick_ = next.value_or(Duration::max());
    return next;
}

void Tunnel::setTimerListener(void (*listener)(void *), void *context)
{
    // Listeners are called under this same lock, so once this returns no call to the previous one
    // is still running and its context can be released. Calling this from inside a listener would
    // deadlock.
    std::lock_guard lock(mutex_);
    timerListener_ = listener;
    timerListenerContext_ = context;
}

void Tunnel::setSessionListener(void (*listener)(void *), void *context)
{
    std::lock_guard lock(mutex_);
    sessionListener_ = listener;
    sessionListenerContext_ = context;
}

std::optional<Duration> Tunnel::nextTickLocked(Duration now)
{
    return timers_.nextDue(handshake_.isPending(), sendingKeypair(now) != nullptr, rekeyWanted_);
}

void Tunnel::checkNextTickMoved()
{
    // Without an earlier nextTick() there is no answer that could have become outdated.
    if (!timerListener_ || !reportedNextTick_)
        return;
    const std::optional<Duration> next = nextTickLocked(clock_.monotonic());
    if (next && *next < *reportedNextTick_) {
        // Remembering the new time prevents repeated calls for the same move: after reporting 25
        // s, a move to 10 s calls the listener, staying at 10 s does not, and a move to 5 s calls
        // it again.
        reportedNextTick_ = next;
        timerListener_(timerListenerContext_);
    }
}

WireguardStats Tunnel::stats()
{
    std::lock_guard lock(mutex_);
    WireguardStats stats{};
    const Duration now = clock_.monotonic();
    // Whole seconds, rounded down, so 59.9 s reads as 59; -1 means no handshake has completed yet.
    stats.time_since_last_handshake =
        lastHandshake_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *lastHandshake_).count() : -1;
    stats.tx_bytes = txBytes_;
    stats.rx_bytes = rxBytes_;
    stats.estimated_loss = current_ ? current_->estimatedLoss() : 0.0f;
    stats.estimated_rtt = roundTripMs_;
    return stats;
}

WireguardResult Tunnel::sendInitiation(uint8_t *out, size_t capacity, bool newAttempt)
{
    // Checked before anything changes, so a short buffer leaves a pending handshake as it was.
    if (!out || capacity < initiation::kSize)
        return error(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL);
    const Duration now = clock_.monotonic();
    uint32_t localIndex = 0;
    // The order matters: the index goes into the message, and the MACs cover the finished message
    // bytes. The initiation carries a wall-clock timestamp, by which the peer rejects old ones,
    // hence realtime() here and monotonic time for the timers.
    if (!newLocalIndex(localIndex) || !handshake_.createInitiation(out, localIndex, clock_.realtime()) || !cookies_.addMacs(out, initiation::kSize, now)) {
        handshake_.clear();
        return error(WIREGUARD_ERR_INTERNAL);
    }
    txBytes_ += initiation::kSize;
    // consumeResponse measures the round trip from here, so after a retry it covers only the
    // latest initiation.
    initiationSentAt_ = now;
    rekeyWanted_ = false;
    timers_.handshakeInitiated(now, newAttempt, retryJitter());
    return toNetwork(initiation::kSize);
}

// Seals one packet, or a keep-alive when length is zero, with the current session. It looks the
// session up itself, so it reports an error when that has expired since the caller decided to
// send.
WireguardResult Tunnel::sendTransport(const uint8_t *packet, size_t length, uint8_t *out, size_t capacity)
{
    const Duration now = clock_.monotonic();
    const std::shared_ptr<Keypair> keypair = sendingKeypair(now);
    if (!keypair)
        return error(WIREGUARD_ERR_NO_SESSION);
    const size_t size = Keypair::transportSize(length);
    if (!out || capacity < size)
        return error(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL);
    if (!keypair->seal(out, packet, length))
        return error(WIREGUARD_ERR_INTERNAL);
    txBytes_ += size;
    timers_.anyPacketSent(now);
    // Keep-alives count too, so a tunnel that only keeps alive is rekeyed before it expires.
    rekeyWanted_ = rekeyWanted_ || keypair->wantsRekey(now);
    return toNetwork(size);
}

// Completes the handshake and writes the first transport message of the new session into out.
// Cheap checks come first: size, pending index, then the first MAC, before the costly key
// agreement.
WireguardResult Tunnel::consumeResponse(const uint8_t *message, size_t length, uint8_t *out, size_t capacity)
{
    if (length != response::kSize)
        return error(WIREGUARD_ERR_INVALID_PACKET);
    if (!handshake_.isPending() || loadLe32(message + response::kReceiver) != handshake_.localIndex())
        return error(WIREGUARD_ERR_WRONG_INDEX);
    if (!cookies_.checkMac1(message, length))
        return error(WIREGUARD_ERR_INVALID_MAC);
    // The answer confirms the session to the peer, so room for it must exist before anything changes.
    if (!out || capacity < transport::kKeepaliveSize)
        return error(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL);
    const uint32_t localIndex = handshake_.localIndex();
    SessionKeys keys;
    if (!handshake_.consumeResponse(message, keys))
        return error(WIREGUARD_ERR_INVALID_AEAD);

    const Duration now = clock_.monotonic();
    // One cipher context is needed for every lane that may use this keypair at once. Sealing needs
    // its lanes plus the slots, so with 4 seal lanes, 2 slots and 4 open lanes the count is max(6,
    // 4) = 6.
    auto keypair = std::make_shared<Keypair>(keys.sendKey, keys.receiveKey, localIndex, keys.remoteIndex, now,
                                             std::max(sealLanes_.lanes() + unsigned(kSealSlots), openLanes_.lanes()));
    if (!keypair->isValid())
        return error(WIREGUARD_ERR_INTERNAL);
    // The old session stays available for receiving, so packets already on their way under its
    // keys can still be opened. The one before it is let go.
    previous_ = std::move(current_);
    current_ = std::move(keypair);
    lastHandshake_ = now;
    if (initiationSentAt_)
        roundTripMs_ = int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - *initiationSentAt_).count());
    rekeyWanted_ = false;
    rxBytes_ += length;
    timers_.anyAuthenticatedPacketReceived(now);
    timers_.handshakeComplete(now);

    // If the parked packet does not fit in out, a keep-alive goes instead, as the peer needs a
    // message to confirm the session. The parked packet is wiped below in either case.
    const bool sendQueued = queuedLength_ && Keypair::transportSize(queuedLength_) <= capacity;
    const WireguardResult result = sendTransport(sendQueued ? queued_.data() : nullptr, sendQueued ? queuedLength_ : 0, out, capacity);
    if (sendQueued && result.op == WRITE_TO_NETWORK)
        timers_.dataSent(now);
    dropQueued();
    // Called last, when the new session is in place and its first message has been made, whether
    // or not that succeeded.
    if (sessionListener_)
        sessionListener_(sessionListenerContext_);
    return result;
}

WireguardResult Tunnel::consumeCookieReply(const uint8_t *message, size_t length)
{
    if (length != cookie_reply::kSize)
        return error(WIREGUARD_ERR_INVALID_PACKET);
    // A cookie reply names the index of the initiation it answers. An accepted one sends nothing
    // now; cookies_ keeps what it learned for the MACs of a later initiation.
    if (!handshake_.isPending() || loadLe32(message + cookie_reply::kReceiver) != handshake_.localIndex())
        return error(WIREGUARD_ERR_WRONG_INDEX);
    switch (cookies_.consumeReply(message, clock_.monotonic())) {
    case CookieState::ReplyResult::Ok:
        rxBytes_ += length;
        return done();
    case CookieState::ReplyResult::Unexpected:
        return error(WIREGUARD_ERR_UNEXPECTED_PACKET);
    case CookieState::ReplyResult::Forged:
        break;
    }
    return error(WIREGUARD_ERR_INVALID_AEAD);
}

std::shared_ptr<Keypair> Tunnel::receivingKeypair(const uint8_t *message, size_t length, const uint8_t *out,
                                                   size_t capacity, Duration now, WireguardResult &refusal)
{
    // Must come first: it makes the reads of the receiver index and the counter stay within the
    // message and keeps the subtraction below from wrapping.
    if (length < transport::kOverhead) {
        refusal = error(WIREGUARD_ERR_INVALID_PACKET);
        return nullptr;
    }
    std::shared_ptr<Keypair> keypair = keypairForIndex(loadLe32(message + transport::kReceiver));
    const size_t plainLength = length - transport::kOverhead;
    if (!keypair)
        refusal = error(WIREGUARD_ERR_WRONG_INDEX);
    else if (!keypair->canReceive(now))
        refusal = error(WIREGUARD_ERR_CONNECTION_EXPIRED);
    else if (plainLength && (!out || capacity < plainLength))
        refusal = error(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL);
    else
        return keypair;
    return nullptr;
}

WireguardResult Tunnel::consumeTransport(const uint8_t *message, size_t length, uint8_t *out, size_t capacity)
{
    const Duration now = clock_.monotonic();
    WireguardResult refusal{};
    const std::shared_ptr<Keypair> keypair = receivingKeypair(message, length, out, capacity, now, refusal);
    if (!keypair)
        return refusal;
    // Cannot wrap, since receivingKeypair has refused anything shorter than the overhead.
    const size_t plainLength = length - transport::kOverhead;
    switch (keypair->open(out, message, length)) {
    case Keypair::OpenResult::Replayed:
        return error(WIREGUARD_ERR_REPLAYED);
    case Keypair::OpenResult::Forged:
        return error(WIREGUARD_ERR_INVALID_AEAD);
    case Keypair::OpenResult::Ok:
        break;
    }
    return transportOpened(*keypair, length, out, plainLength, now);
}

// Shared by the single and the batch path, and called only after authentication and the replay
// check. Bytes and timers are updated before the content is inspected, so a message with unusable
// content still counts as a sign of life.
WireguardResult Tunnel::transportOpened(const Keypair &keypair, size_t length, const uint8_t *plain,
                                        size_t plainLength, Duration now)
{
    rxBytes_ += length;
    timers_.anyAuthenticatedPacketReceived(now);
    // Age matters only for the current session; a late message under previous_ says nothing about
    // the need to replace current_.
    if (&keypair == current_.get() && now - keypair.created() >= kRekeyOnReceiveAge)
        rekeyWanted_ = true;
    if (plainLength == 0)
        return done();  // keep-alive
    timers_.dataReceived(now);
    const IpPacket packet = inspectIpPacket(plain, plainLength);
    // Returns the length found in the packet, not plainLength, because the sender may have padded
    // it: a 60-byte packet padded to 64 is handed on as 60.
    if (packet.version == 4)
        return {WRITE_TO_TUNNEL_IPV4, packet.length};
    if (packet.version == 6)
        return {WRITE_TO_TUNNEL_IPV6, packet.length};
    return error(WIREGUARD_ERR_INVALID_PACKET);
}

std::shared_ptr<Keypair> Tunnel::sendingKeypair(Duration now)
{
    // An expired session stays in current_ but counts as absent for sending, which sends callers
    // down the handshake path.
    return current_ && current_->canSend(now) ? current_ : nullptr;
}

std::shared_ptr<Keypair> Tunnel::keypairForIndex(uint32_t localIndex)
{
    if (current_ && current_->localIndex() == localIndex)
        return current_;
    if (previous_ && previous_->localIndex() == localIndex)
        return previous_;
    return nullptr;
}

// The tunnel lets go of its references; a batch still at work keeps its session until it finishes.
void Tunnel::eraseKeys()
{
    current_.reset();
    previous_.reset();
    handshake_.clear();
    dropQueued();
    rekeyWanted_ = false;
}

void Tunnel::dropQueued()
{
    // Wiping queuedLength_ bytes is enough, since encapsulateLocked clears the tail whenever a
    // shorter packet replaces a longer one.
    OPENSSL_cleanse(queued_.data(), queuedLength_);
    queuedLength_ = 0;
}

// Random, as the reference implementations make them, so that an index tells an observer nothing
// about the tunnel or how many handshakes it has made; never one of the live keypairs' indices.
bool Tunnel::newLocalIndex(uint32_t &index) const
{
    // Two live keypairs with one index would make keypairForIndex pick the wrong keys. At most 2
    // of 2^32 values are taken, so a second round is very rare.
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&index), sizeof index) != 1)
            return false;
    } while ((current_ && current_->localIndex() == index) || (previous_ && previous_->localIndex() == index));
    return true;
}

}  // namespace wgengine
