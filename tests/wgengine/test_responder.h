// The responder's side of the handshake, only for tests: it answers the engine's initiations the
// way a peer does, hands out cookies, and carries transport data with the resulting keys.
#pragma once

#include "crypto.h"
#include "keypair.h"
#include "messages.h"

#include <array>
#include <memory>
#include <vector>

class TestResponder {
public:
    TestResponder(const wgengine::Key &privateKey, const wgengine::PublicKey &initiatorPublic,
                  const wgengine::Key &presharedKey = {});

    const wgengine::PublicKey &publicKey() const { return publicKey_; }

    // Checks mac1 (and mac2 when a cookie was handed out), the initiator's identity and that the
    // timestamp is newer than every earlier one. False leaves the responder as it was.
    bool consumeInitiation(const uint8_t *message, size_t size);
    // Answers the last consumed initiation and makes the transport keypair (with that many lanes
    // for sealing and opening on several threads).
    std::array<uint8_t, wgengine::response::kSize> createResponse(uint32_t localIndex, wgengine::Duration now,
                                                                  unsigned lanes = 0);
    // A cookie reply to the initiation, as a responder under load sends it.
    std::array<uint8_t, wgengine::cookie_reply::kSize> createCookieReply(const uint8_t *initiation);
    bool hasValidMac2(const uint8_t *initiation) const;

    std::vector<uint8_t> seal(const std::vector<uint8_t> &packet);
    // The payload of a transport message, or nothing when it does not open.
    bool open(const uint8_t *message, size_t size, std::vector<uint8_t> &payload);

    wgengine::Keypair *keypair() { return keypair_.get(); }
    uint32_t lastSenderIndex() const { return senderIndex_; }
    const std::array<uint8_t, wgengine::kTimestampSize> &lastTimestamp() const { return lastTimestamp_; }
    int initiationsConsumed() const { return initiations_; }

private:
    wgengine::Key privateKey_;
    wgengine::PublicKey publicKey_{};
    wgengine::PublicKey initiatorPublic_{};
    wgengine::Key presharedKey_;
    wgengine::Key mac1Key_;
    wgengine::Key cookieKey_;
    std::array<uint8_t, 16> cookie_{};
    bool cookieHandedOut_ = false;

    wgengine::Key chainingKey_;
    wgengine::Hash hash_;
    wgengine::PublicKey initiatorEphemeral_{};
    uint32_t senderIndex_ = 0;
    std::array<uint8_t, wgengine::kTimestampSize> lastTimestamp_{};
    int initiations_ = 0;
    std::unique_ptr<wgengine::Keypair> keypair_;
};
