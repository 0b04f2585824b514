/*
 * Writes the two MACs at the end of outgoing messages and checks the first on incoming ones.
 * addMacs remembers the mac1 it sent, consumeReply needs it to open a cookie reply, and the cookie
 * gained that way keys mac2 until it grows too old.
 */
#include "cookie.h"

#include "messages.h"

#include <openssl/crypto.h>

namespace wgengine {

using crypto::bytes;

bool CookieState::addMacs(uint8_t *message, size_t size, Duration now)
{
    // The size includes both MAC fields. mac2 also covers mac1, so mac1 must be written first.
    uint8_t *mac1 = message + size - 2 * kMacSize;
    uint8_t *mac2 = mac1 + kMacSize;
    if (!crypto::mac(mac1, bytes(identity_.mac1KeyOut), {{message, size - 2 * kMacSize}}))
        return false;
    std::memcpy(lastMac1.data(), mac1, kMacSize);
    haveSentMac1_ = true;
    if (cookieReceived_ && now - *cookieReceived_ < kCookieSecretMaxAge)
        return crypto::mac(mac2, bytes(cookie_), {{message, size - kMacSize}});
    std::memset(mac2, 0, kMacSize);
    return true;
}

bool CookieState::checkMac1(const uint8_t *message, size_t size) const
{
    Mac expected;
    if (!crypto::mac(expected.data(), bytes(identity_.mac1KeyIn), {{message, size - 2 * kMacSize}}))
        return false;
    return CRYPTO_memcmp(expected.data(), message + size - 2 * kMacSize, kMacSize) == 0;
}

CookieState::ReplyResult CookieState::consumeReply(const uint8_t *message, Duration now)
{
    if (!haveSentMac1_)
        return ReplyResult::Unexpected;
    SecretBytes<kCookieSize> cookie;
    if (!crypto::xaeadOpen(cookie.data(), identity_.cookieKey.data(), message + cookie_reply::kNonce,
                           {message + cookie_reply::kCookie, kCookieSize + kTagSize}, bytes(lastMac1)))
        return ReplyResult::Forged;
    // State changes only after the reply authenticates, so a forged one does not use up the wait
    // for the real one.
    cookie_ = cookie;
    cookieReceived_ = now;
    haveSentMac1_ = false;
    return ReplyResult::Ok;
}

}  // namespace wgengine
