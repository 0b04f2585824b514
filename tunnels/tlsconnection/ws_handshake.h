#pragma once

// The HTTP upgrade that turns the tunnel's TLS connection into a WebSocket connection.

#include <cstddef>
#include <string>
#include <string_view>

namespace wshandshake {

// The answer's head (status line and headers) may not exceed this.
constexpr size_t MaxResponseHead = 4096;

// Sec-WebSocket-Key: 16 random bytes in base 64.
std::string newKey();
// The value the server must answer a key with in Sec-WebSocket-Accept.
std::string acceptFor(std::string_view key);
// The GET request for path "/" with Host `host` and Origin http://`host`, the key and sub-protocol `protocol`.
std::string request(std::string_view host, std::string_view key, std::string_view protocol);
// Where the head of an answer ends (just past its empty line) in `received`, or 0 while it has not.
size_t headEnd(std::string_view received);
// Checks the head of the server's answer: 101, an upgrade to websocket, the right accept value
// and, when the server names one, our sub-protocol. Null when it is accepted, else the reason.
const char* check(std::string_view head, std::string_view key, std::string_view protocol);

} // namespace wshandshake
