#pragma once

#include "PacketBatch.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// The header in front of every packet on a tun device opened with IFF_VNET_HDR (struct
// virtio_net_hdr, native byte order).
struct VirtioNetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
constexpr std::size_t VirtioNetHeaderSize = 10;
static_assert(sizeof(VirtioNetHeader) == VirtioNetHeaderSize);

constexpr std::uint8_t VirtioNeedsChecksum = 1;
constexpr std::uint8_t VirtioGsoNone = 0;
constexpr std::uint8_t VirtioGsoTcpV4 = 1;
constexpr std::uint8_t VirtioGsoTcpV6 = 4;
constexpr std::uint8_t VirtioGsoUdpL4 = 5; // missing from older kernel headers
constexpr std::uint8_t VirtioGsoEcn = 0x80;

// The largest frame a tun read can return with offloads on: the header and a 64 KiB packet.
constexpr std::size_t MaxTunFrameSize = VirtioNetHeaderSize + 65535;

// Turns one frame read from the tun device (header and packet) into plain packets with complete
// checksums, ready for encryption: a TCP or UDP super-packet is cut into gso-size segments (IP
// length, IPv4 ID, TCP sequence number and the last segment's flags fixed up), each copied into
// a slot of `packets`; a single packet stays in `frame` and only has its partial checksum
// completed. True means at least one packet was added; false, and nothing added, for a frame that
// cannot be read, does not fit, or is a super-packet of headers without data.
bool splitTunFrame(unsigned char* frame, std::size_t size, PacketBatch& packets);

// What one write to the tun device carries: a header and one packet, possibly a super-packet.
struct TunFrame {
    VirtioNetHeader header;
    const unsigned char* packet = nullptr;
    std::size_t size = 0;
};

// Plans the next write for packets[0..count): consecutive in-order TCP segments of one flow with
// equal headers and valid checksums are joined into one super-packet built in `scratch` (at most
// 64 KiB), which the kernel takes as one; anything else goes alone with an empty header.
// Returns how many packets the frame carries (at least 1 when count > 0).
std::size_t nextTunFrame(const PacketView* packets, std::size_t count, unsigned char* scratch, std::size_t capacity,
                         TunFrame& frame);

} // namespace platform
