#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A hash of a packet's flow, the same both ways (addresses and ports combined without order);
// packets other than TCP and UDP, and fragments, go by their addresses alone. 0 for what is no
// IP packet.
std::uint32_t packetFlowHash(unsigned char const* packet, std::size_t size);

// Whether the packet asks to open a TCP connection: a SYN without ACK, IPv4 (not a fragment) or
// IPv6 with TCP as its first next header.
bool opensTcpConnection(unsigned char const* packet, std::size_t size);

} // namespace platform
