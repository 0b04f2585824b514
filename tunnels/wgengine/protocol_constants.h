// Protocol constants: message sizes, labels and the timing rules of the handshake and transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wgengine {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kXNonceSize = 24;

inline constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyTimeoutJitterMax = 333ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieSecretMaxAge = 120s;
// Keys are erased after this long without a new handshake.
inline constexpr Duration kKeyErasureTime = 3 * kRejectAfterTime;
// A receiver keeps its keypair until then; it asks for a new one a little before.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

// Counters of received data packets that may arrive out of order.
inline constexpr uint64_t kReplayWindowSize = 8192;

// The largest IP packet the engine carries.
inline constexpr size_t kMaxPacketSize = 65535;

}  // namespace wgengine
