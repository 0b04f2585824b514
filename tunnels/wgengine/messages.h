// Wire layouts of the four message types. Every multi-byte integer on the wire is little-endian.
#pragma once

#include "protocol_constants.h"

#include <cstring>

namespace wgengine {

enum class MessageType : uint32_t {
    HandshakeInitiation = 1,
    HandshakeResponse = 2,
    CookieReply = 3,
    TransportData = 4,
};

// type(1) reserved(3) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16)
namespace initiation {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = kSender + 4;
inline constexpr size_t kStatic = kEphemeral + kKeySize;
inline constexpr size_t kTimestamp = kStatic + kKeySize + kTagSize;
inline constexpr size_t kMac1 = kTimestamp + kTimestampSize + kTagSize;
inline constexpr size_t kMac2 = kMac1 + kMacSize;
inline constexpr size_t kSize = kMac2 + kMacSize;
static_assert(kSize == 148);
}  // namespace initiation

// type(1) reserved(3) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1(16) mac2(16)
namespace response {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = kSender + 4;
inline constexpr size_t kEphemeral = kReceiver + 4;
inline constexpr size_t kEmpty = kEphemeral + kKeySize;
inline constexpr size_t kMac1 = kEmpty + kTagSize;
inline constexpr size_t kMac2 = kMac1 + kMacSize;
inline constexpr size_t kSize = kMac2 + kMacSize;
static_assert(kSize == 92);
}  // namespace response

// type(1) reserved(3) receiver(4) nonce(24) cookie(16+16)
namespace cookie_reply {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = kReceiver + 4;
inline constexpr size_t kCookie = kNonce + kXNonceSize;
inline constexpr size_t kSize = kCookie + kCookieSize + kTagSize;
static_assert(kSize == 64);
}  // namespace cookie_reply

// type(1) reserved(3) receiver(4) counter(8) payload(n*16 + 16)
namespace transport {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = kReceiver + 4;
inline constexpr size_t kPayload = kCounter + 8;
inline constexpr size_t kOverhead = kPayload + kTagSize;
inline constexpr size_t kKeepaliveSize = kOverhead;
inline constexpr size_t kPaddingMultiple = 16;
static_assert(kKeepaliveSize == 32);

constexpr size_t paddedLength(size_t length)
{
    return (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
}
}  // namespace transport

inline uint32_t loadLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t loadLe64(const uint8_t *p)
{
    return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32;
}

inline void storeLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline void storeLe64(uint8_t *p, uint64_t v)
{
    storeLe32(p, uint32_t(v));
    storeLe32(p + 4, uint32_t(v >> 32));
}

// The type field is a whole little-endian word, so non-zero reserved bytes make an unknown type.
inline void writeHeader(uint8_t *p, MessageType type)
{
    storeLe32(p, uint32_t(type));
}

}  // namespace wgengine
