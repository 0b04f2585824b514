/*
 * Runs the initiator's side of the handshake: createInitiation writes the first message, and
 * consumeResponse turns the peer's answer into transport keys. Both work on local copies of the
 * chaining key and hash. The first stores them in the object only once the whole message is built,
 * so consumeResponse can continue from there; a response that fails leaves them in place for
 * another, and one that succeeds wipes them.
 */
#include "handshake.h"

#include "messages.h"

#include <atomic>

namespace wgengine {

using crypto::bytes;
using crypto::Bytes;

namespace {

bool mixHash(Hash &h, Bytes data)
{
    Hash next;
    if (!crypto::hash(next.data(), {bytes(h), data}))
        return false;
    h = next;
    return true;
}

// C = Kdf1(C, input)
bool mixKey(Key &c, Bytes input)
{
    Key next;
    if (!crypto::kdf(c, input, &next))
        return false;
    c = next;
    return true;
}

// (C, k) = Kdf2(C, DH(private, public))
bool mixDh(Key &c, Key *k, const Key &privateKey, const PublicKey &publicKey)
{
    Key shared;
    if (!crypto::dh(privateKey, publicKey, shared))
        return false;
    Key next;
    // With a null k the KDF stops after its first output, which is the same value either way;
    // consumeResponse uses this where it needs no cipher key.
    if (!crypto::kdf(c, bytes(shared), &next, k))
        return false;
    c = next;
    return true;
}

// The nanoseconds of a timestamp are rounded down to a multiple of 2^24 (about 17 ms), as the
// reference implementations do, so that initiations do not give away the precise clock. Time is
// counted here in those steps: 60 of them start within each second.
constexpr unsigned kTimestampWhitenerBits = 24;
constexpr uint64_t kNanosPerSecond = 1000000000ull;
// Division rounded up: 10^9 / 2^24 is about 59.6, so 60 steps.
constexpr uint64_t kStepsPerSecond = (kNanosPerSecond + (1ull << kTimestampWhitenerBits) - 1) >> kTimestampWhitenerBits;

// Shared by all handshakes in the process, so their timestamps strictly increase together.
std::atomic<uint64_t> lastTimestampStep{0};

}  // namespace

void InitiatorHandshake::nextTimestamp(uint8_t out[kTimestampSize], Duration realtime)
{
    const uint64_t nanosNow = realtime.count() > 0 ? uint64_t(realtime.count()) : 0;
    // At 1.5 s this is 1 * 60 + (500000000 >> 24) = 60 + 29 = 89.
    const uint64_t now =
        nanosNow / kNanosPerSecond * kStepsPerSecond + ((nanosNow % kNanosPerSecond) >> kTimestampWhitenerBits);
    // A clock that stands still or goes back still yields a new step: after 89 comes 90, and after
    // 119 comes 120, which is the start of second 2. A failed exchange reloads last, and next is
    // worked out again.
    uint64_t last = lastTimestampStep.load();
    uint64_t next;
    do
        next = now > last ? now : last + 1;
    while (!lastTimestampStep.compare_exchange_weak(last, next));

    // TAI64N layout, big-endian, with seconds offset by 2^62. Step 89 becomes second 1 and 29 *
    // 2^24 = 486539264 nanoseconds.
    const uint64_t seconds = (1ull << 62) + next / kStepsPerSecond;
    const uint32_t nanos = uint32_t(next % kStepsPerSecond) << kTimestampWhitenerBits;
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
}

bool InitiatorHandshake::createInitiation(uint8_t *out, uint32_t localIndex, Duration realtime)
{
    Key ephemeral;
    PublicKey ephemeralPublic;
    Key c = identity_.initialChainingKey;
    Hash h = identity_.initialHash;
    Key k;
    uint8_t timestamp[kTimestampSize];
    nextTimestamp(timestamp, realtime);

    if (!crypto::generatePrivateKey(ephemeral) || !crypto::derivePublicKey(ephemeral, ephemeralPublic))
        return false;
    writeHeader(out, MessageType::HandshakeInitiation);
    storeLe32(out + initiation::kSender, localIndex);
    std::memcpy(out + initiation::kEphemeral, ephemeralPublic.data(), kKeySize);
    /* e */
    if (!mixKey(c, bytes(ephemeralPublic)) || !mixHash(h, bytes(ephemeralPublic)))
        return false;
    /* es */
    if (!mixDh(c, &k, ephemeral, identity_.peerPublicKey))
        return false;
    /* s */
    uint8_t *encryptedStatic = out + initiation::kStatic;
    // Counter 0 is used for both seals in this message, which works because k is replaced before
    // the second. The running hash as additional data ties each field to everything mixed in
    // before it.
    if (!crypto::aeadSeal(encryptedStatic, k, 0, bytes(identity_.publicKey), bytes(h))
        || !mixHash(h, {encryptedStatic, kKeySize + kTagSize}))
        return false;
    /* ss */
    Key next;
    // The static-static secret comes ready-made from the identity, so this step needs no X25519
    // operation.
    if (!crypto::kdf(c, bytes(identity_.staticShared), &next, &k))
        return false;
    c = next;
    /* {t} */
    uint8_t *encryptedTimestamp = out + initiation::kTimestamp;
    if (!crypto::aeadSeal(encryptedTimestamp, k, 0, {timestamp, kTimestampSize}, bytes(h))
        || !mixHash(h, {encryptedTimestamp, kTimestampSize + kTagSize}))
        return false;

    ephemeralPrivate_ = ephemeral;
    chainingKey_ = c;
    hash_ = h;
    localIndex_ = localIndex;
    pending_ = true;
    return true;
}

bool InitiatorHandshake::consumeResponse(const uint8_t *message, SessionKeys &keys)
{
    // A successful response clears this flag, so a repeat of it is refused.
    if (!pending_)
        return false;
    PublicKey ephemeralPublic;
    std::memcpy(ephemeralPublic.data(), message + response::kEphemeral, kKeySize);
    Key c = chainingKey_;
    Hash h = hash_;
    /* e */
    if (!mixKey(c, bytes(ephemeralPublic)) || !mixHash(h, bytes(ephemeralPublic)))
        return false;
    /* ee */
    if (!mixDh(c, nullptr, ephemeralPrivate_, ephemeralPublic))
        return false;
    /* se */
    if (!mixDh(c, nullptr, identity_.privateKey, ephemeralPublic))
        return false;
    /* psk */
    Key next, tau, k;
    if (!crypto::kdf(c, bytes(identity_.presharedKey), &next, &tau, &k))
        return false;
    c = next;
    if (!mixHash(h, bytes(tau)))
        return false;
    /* {} */
    const Bytes empty(message + response::kEmpty, kTagSize);
    // The plaintext is empty, so nothing is written and a null output will do; only the tag is
    // checked.
    if (!crypto::aeadOpen(nullptr, k, 0, empty, bytes(h)) || !mixHash(h, empty))
        return false;
    // The order matters: the initiator sends with the first output and receives with the second,
    // the responder the reverse.
    if (!crypto::kdf(c, {}, &keys.sendKey, &keys.receiveKey))
        return false;
    keys.remoteIndex = loadLe32(message + response::kSender);
    clear();
    return true;
}

void InitiatorHandshake::clear()
{
    pending_ = false;
    ephemeralPrivate_.wipe();
    chainingKey_.wipe();
    hash_.wipe();
}

}  // namespace wgengine
