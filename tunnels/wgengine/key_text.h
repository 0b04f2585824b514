// Keys as base64 text: exactly 44 characters in canonical form for 32 bytes.
#pragma once

#include <cstdint>

namespace wgengine {

inline constexpr int kKeyTextLength = 44;

// Writes kKeyTextLength characters and a terminating zero.
void encodeKey(const uint8_t key[32], char out[kKeyTextLength + 1]);
// False for anything but the canonical text of 32 bytes; out is then left wiped.
bool decodeKey(const char *text, uint8_t out[32]);

}  // namespace wgengine
