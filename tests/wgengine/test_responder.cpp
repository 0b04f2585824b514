/*
 * Plays the answering peer of the WireGuard handshake against the engine under test. An initiation
 * is checked and its chaining key, hash, ephemeral key and sender index are kept; the response
 * continues from that state and ends by deriving the transport keypair that seal and open need. So
 * an initiation has to be consumed before a response is made, and a response made before data
 * flows. Failed primitives throw, while bad messages only return false.
 */
#include "test_responder.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

using namespace wgengine;
using crypto::bytes;
using crypto::Bytes;

namespace {

// N counts the literal's terminating zero, which must stay out of the hash or every derived key
// would differ from the engine's.
template <size_t N>
Bytes text(const char (&literal)[N])
{
    return crypto::bytes(literal, N - 1);
}

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("test responder: primitive failed");
}

void mixHash(Hash &h, Bytes data)
{
    Hash next;
    check(crypto::hash(next.data(), {bytes(h), data}));
    h = next;
}

// Advances the chaining key and, when k is given, also yields a message key. The result goes
// through next because c is still the input.
void mixKey(Key &c, Bytes data, Key *k = nullptr)
{
    Key next;
    check(crypto::kdf(c, data, &next, k));
    c = next;
}

}  // namespace

TestResponder::TestResponder(const Key &privateKey, const PublicKey &initiatorPublic, const Key &presharedKey)
    : privateKey_(privateKey)
    , initiatorPublic_(initiatorPublic)
    , presharedKey_(presharedKey)
{
    check(crypto::derivePublicKey(privateKey_, publicKey_));
    check(crypto::hash(mac1Key_.data(), {text(kLabelMac1), bytes(publicKey_)}));
    check(crypto::hash(cookieKey_.data(), {text(kLabelCookie), bytes(publicKey_)}));
    check(RAND_bytes(cookie_.data(), int(cookie_.size())) == 1);
}

bool TestResponder::consumeInitiation(const uint8_t *message, size_t size)
{
    // The exact size comes first, so every fixed offset read below lies inside the message.
    if (size != initiation::kSize || loadLe32(message) != uint32_t(MessageType::HandshakeInitiation))
        return false;
    Mac mac1;
    check(crypto::mac(mac1.data(), bytes(mac1Key_), {{message, initiation::kMac1}}));
    if (CRYPTO_memcmp(mac1.data(), message + initiation::kMac1, kMacSize) != 0)
        return false;
    // After the first cookie reply, every later initiation needs a valid mac2; nothing clears the
    // flag again.
    if (cookieHandedOut_ && !hasValidMac2(message))
        return false;

    Key c, k, shared;
    Hash h, h0;
    check(crypto::hash(c.data(), {text(kConstruction)}));
    check(crypto::hash(h0.data(), {bytes(c), text(kIdentifier)}));
    check(crypto::hash(h.data(), {bytes(h0), bytes(publicKey_)}));
    PublicKey ephemeral;
    std::memcpy(ephemeral.data(), message + initiation::kEphemeral, kKeySize);
    mixKey(c, bytes(ephemeral));
    mixHash(h, bytes(ephemeral));
    if (!crypto::dh(privateKey_, ephemeral, shared))
        return false;
    mixKey(c, bytes(shared), &k);
    PublicKey initiatorStatic;
    const Bytes encryptedStatic(message + initiation::kStatic, kKeySize + kTagSize);
    // The hash is the additional data as it stood before this field. The field is mixed in only
    // afterwards, in the same order as the initiator does it.
    if (!crypto::aeadOpen(initiatorStatic.data(), k, 0, encryptedStatic, bytes(h)) || initiatorStatic != initiatorPublic_)
        return false;
    mixHash(h, encryptedStatic);
    check(crypto::dh(privateKey_, initiatorPublic_, shared));
    mixKey(c, bytes(shared), &k);
    std::array<uint8_t, kTimestampSize> timestamp;
    const Bytes encryptedTimestamp(message + initiation::kTimestamp, kTimestampSize + kTagSize);
    if (!crypto::aeadOpen(timestamp.data(), k, 0, encryptedTimestamp, bytes(h)))
        return false;
    // Byte order decides which timestamp is newer, and an equal one is refused, so the same
    // initiation cannot be consumed twice.
    if (std::memcmp(timestamp.data(), lastTimestamp_.data(), kTimestampSize) <= 0)
        return false;
    mixHash(h, encryptedTimestamp);

    lastTimestamp_ = timestamp;
    chainingKey_ = c;
    hash_ = h;
    initiatorEphemeral_ = ephemeral;
    senderIndex_ = loadLe32(message + initiation::kSender);
    ++initiations_;
    return true;
}

std::array<uint8_t, response::kSize> TestResponder::createResponse(uint32_t localIndex, Duration now, unsigned lanes)
{
    std::array<uint8_t, response::kSize> out{};
    Key ephemeral, shared, k, tau;
    PublicKey ephemeralPublic;
    check(crypto::generatePrivateKey(ephemeral) && crypto::derivePublicKey(ephemeral, ephemeralPublic));
    writeHeader(out.data(), MessageType::HandshakeResponse);
    storeLe32(out.data() + response::kSender, localIndex);
    storeLe32(out.data() + response::kReceiver, senderIndex_);
    std::memcpy(out.data() + response::kEphemeral, ephemeralPublic.data(), kKeySize);

    // Works on copies, so the state kept from the initiation is unchanged and another response to
    // it starts from the same point.
    Key c = chainingKey_;
    Hash h = hash_;
    mixKey(c, bytes(ephemeralPublic));
    mixHash(h, bytes(ephemeralPublic));
    check(crypto::dh(ephemeral, initiatorEphemeral_, shared));
    mixKey(c, bytes(shared));
    check(crypto::dh(ephemeral, initiatorPublic_, shared));
    mixKey(c, bytes(shared));
    Key next;
    // One derivation gives three values: the next chaining key, tau for the hash, and k, which
    // seals the empty text below and so leaves just a tag.
    check(crypto::kdf(c, bytes(presharedKey_), &next, &tau, &k));
    c = next;
    mixHash(h, bytes(tau));
    check(crypto::aeadSeal(out.data() + response::kEmpty, k, 0, {}, bytes(h)));

    // The mac1 key comes from the receiver's public key, here the initiator's, so mac1Key_ would
    // be the wrong one.
    Key initiatorMac1Key;
    check(crypto::hash(initiatorMac1Key.data(), {text(kLabelMac1), bytes(initiatorPublic_)}));
    check(crypto::mac(out.data() + response::kMac1, bytes(initiatorMac1Key), {{out.data(), response::kMac1}}));

    Key initiatorSend, initiatorReceive;
    check(crypto::kdf(c, {}, &initiatorSend, &initiatorReceive));
    // The keys are swapped: what the initiator receives with is what this side seals with.
    keypair_ = std::make_unique<Keypair>(initiatorReceive, initiatorSend, localIndex, senderIndex_, now, lanes);
    return out;
}

std::array<uint8_t, cookie_reply::kSize> TestResponder::createCookieReply(const uint8_t *initiationMessage)
{
    std::array<uint8_t, cookie_reply::kSize> out{};
    writeHeader(out.data(), MessageType::CookieReply);
    std::memcpy(out.data() + cookie_reply::kReceiver, initiationMessage + initiation::kSender, 4);
    check(RAND_bytes(out.data() + cookie_reply::kNonce, int(kXNonceSize)) == 1);
    // The initiation's mac1 is the additional data, which ties the cookie to that one message.
    check(crypto::xaeadSeal(out.data() + cookie_reply::kCookie, cookieKey_.data(), out.data() + cookie_reply::kNonce,
                            bytes(cookie_), {initiationMessage + initiation::kMac1, kMacSize}));
    cookieHandedOut_ = true;
    return out;
}

bool TestResponder::hasValidMac2(const uint8_t *initiationMessage) const
{
    Mac mac2;
    check(crypto::mac(mac2.data(), bytes(cookie_), {{initiationMessage, initiation::kMac2}}));
    return CRYPTO_memcmp(mac2.data(), initiationMessage + initiation::kMac2, kMacSize) == 0;
}

std::vector<uint8_t> TestResponder::seal(const std::vector<uint8_t> &packet)
{
    // Sized for header, padding and tag, so the result is longer than the packet.
    std::vector<uint8_t> out(Keypair::transportSize(packet.size()));
    check(keypair_ && keypair_->seal(out.data(), packet.data(), packet.size()));
    return out;
}

bool TestResponder::open(const uint8_t *message, size_t size, std::vector<uint8_t> &payload)
{
    if (!keypair_ || size < transport::kOverhead || loadLe32(message) != uint32_t(MessageType::TransportData)
        || loadLe32(message + transport::kReceiver) != keypair_->localIndex())
        return false;
    // Padding stays in the payload, so callers compare just the leading bytes.
    payload.resize(size - transport::kOverhead);
    return keypair_->open(payload.data(), message, size) == Keypair::OpenResult::Ok;
}
