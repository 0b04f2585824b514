// The MACs on handshake messages and the cookie a loaded peer hands out for mac2.
#pragma once

#include "identity.h"

#include <optional>

namespace wgengine {

class CookieState {
public:
    explicit CookieState(const Identity &identity) : identity_(identity) {}

    // Fills mac1 and mac2 of an outgoing handshake message of the given size (its MACs last).
    bool addMacs(uint8_t *message, size_t size, Duration now);
    // True when the incoming handshake message's mac1 is right for our public key.
    bool checkMac1(const uint8_t *message, size_t size) const;

    enum class ReplyResult { Ok, Unexpected, Forged };
    // Takes the cookie from a reply to our last handshake message; changes nothing unless Ok.
    ReplyResult consumeReply(const uint8_t *message, Duration now);

private:
    const Identity &identity_;
    Mac lastMac1{};
    bool haveSentMac1_ = false;  // cleared by the reply it draws, so a replayed reply is refused
    SecretBytes<kCookieSize> cookie_;
    std::optional<Duration> cookieReceived_;
};

}  // namespace wgengine
