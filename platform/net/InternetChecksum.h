#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The ones'-complement sums of IP, TCP and UDP. A sum is carried unfolded in 64 bits between
// calls and folded to 16 bits at the end; callers complement the folded value for the header.
std::uint64_t checksumAdd(const unsigned char* data, std::size_t size, std::uint64_t sum = 0);
std::uint16_t checksumFold(std::uint64_t sum);

// The pseudo-header sum of a transport segment of `length` bytes; `version` is 4 or 6 and
// `ipHeader` the start of the IP header holding the addresses.
std::uint64_t pseudoHeaderSum(const unsigned char* ipHeader, int version, std::uint8_t protocol, std::uint32_t length);

// Writes the complete checksum of the IPv4 header at `header` (length in bytes).
void setIpv4HeaderChecksum(unsigned char* header, std::size_t length);

} // namespace platform
