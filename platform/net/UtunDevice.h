#pragma once

#include <cstddef>
#include <sys/types.h>

namespace platform {

// Address-family values of the 4-byte utun packet header (the macOS numbers, big-endian on the wire).
constexpr unsigned int UtunFamilyIPv4 = 2;
constexpr unsigned int UtunFamilyIPv6 = 30;
constexpr std::size_t UtunHeaderSize = 4;

// Opens the tun control device close-on-exec; the descriptor, or -1 with errno set.
int openUtunControl();

// Turns the opened control descriptor into a new point-to-point interface named utunN, the
// kernel choosing the first free N. False with errno set on failure. With `offloadHeader` every
// read and write carries a VirtioNetHeader first (see TunOffload.h) instead of utun framing.
// With `multiQueue` the interface takes further queues (attachUtunQueue), among which the kernel
// spreads what it sends by flow, so that each flow stays on one queue.
bool createUtunInterface(int descriptor, bool offloadHeader = false, bool multiQueue = false);

// Makes a freshly opened control descriptor another queue of the multi-queue interface `name`,
// made by createUtunInterface with the same `offloadHeader`. False with errno set on failure.
bool attachUtunQueue(int descriptor, char const* name, bool offloadHeader);

// Offers the kernel segmentation offloads on a device made with `offloadHeader`: checksum, TCP
// (IPv4, IPv6) and, where the kernel has it, UDP super-packets. Probes from the most to the least
// and returns the TUN_F_* flags accepted, 0 when none are (reads then carry plain packets).
unsigned int enableTunOffload(int descriptor);

// The interface name of a descriptor made by createUtunInterface (name must hold 16 bytes).
bool utunInterfaceName(int descriptor, char* name);

// One packet in utun framing: the address-family header followed by the IP packet. Returns the
// byte count with the header, 0 at end of file, or -1 with errno set (as read does).
ssize_t readUtunPacket(int descriptor, unsigned char* buffer, std::size_t size);

// Writes one packet given in utun framing; the header is dropped. Returns the count with the
// header when the whole packet was written, a smaller count for a short write, or -1 with errno.
// A packet without content after the header is accepted and dropped.
ssize_t writeUtunPacket(int descriptor, const unsigned char* data, std::size_t size);

} // namespace platform
