/*
 * Creates tun interfaces, attaches further queues to them and moves IP packets through them in
 * utun framing, where four big-endian bytes of address family precede the packet. A descriptor
 * from openUtunControl must be bound to an interface, by createUtunInterface or attachUtunQueue,
 * before packets can pass. readUtunPacket and writeUtunPacket add and drop the family header
 * themselves, because IFF_NO_PI makes the kernel deliver bare packets.
 */
#include "UtunDevice.h"

#include "TunOffload.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char UtunNamePattern[] = "utun%d";
// UDP segmentation offload flags (kernel 6.2), missing from older headers.
constexpr unsigned int TunOffloadUdp4 = 0x20;
constexpr unsigned int TunOffloadUdp6 = 0x40;

// Tells the family from the IP version in the top four bits of the first byte, so 0x45 gives
// version 4 and UtunFamilyIPv4. An empty packet or another version gives 0.
unsigned int familyOfPacket(const unsigned char* packet, std::size_t size)
{
    if (size == 0)
        return 0;
    switch (packet[0] >> 4) {
    case 4: return UtunFamilyIPv4;
    case 6: return UtunFamilyIPv6;
    default: return 0;
    }
}

} // namespace

int openUtunControl()
{
    return ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
}

bool createUtunInterface(int descriptor, bool offloadHeader, bool multiQueue)
{
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (offloadHeader ? IFF_VNET_HDR : 0) | (multiQueue ? IFF_MULTI_QUEUE : 0);
    std::strncpy(request.ifr_name, UtunNamePattern, IFNAMSIZ - 1);
    return ::ioctl(descriptor, TUNSETIFF, &request) == 0;
}

bool attachUtunQueue(int descriptor, char const* name, bool offloadHeader)
{
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (offloadHeader ? IFF_VNET_HDR : 0) | IFF_MULTI_QUEUE;
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(descriptor, TUNSETIFF, &request) == 0;
}

unsigned int enableTunOffload(int descriptor)
{
    const int headerSize = VirtioNetHeaderSize;
    if (::ioctl(descriptor, TUNSETVNETHDRSZ, &headerSize) != 0)
        return 0;
    const unsigned int tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // A kernel without the UDP flags refuses the whole set, so TCP is tried again alone, and 0
    // comes last.
    for (const unsigned int flags : {tcp | TunOffloadUdp4 | TunOffloadUdp6, tcp, 0u}) {
        if (::ioctl(descriptor, TUNSETOFFLOAD, flags) == 0)
            return flags;
    }
    return 0;
}

bool utunInterfaceName(int descriptor, char* name)
{
    ifreq request{};
    if (::ioctl(descriptor, TUNGETIFF, &request) != 0)
        return false;
    std::memcpy(name, request.ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    return true;
}

ssize_t readUtunPacket(int descriptor, unsigned char* buffer, std::size_t size)
{
    if (size <= UtunHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    // The packet lands behind the space for the header, which can then be filled in without moving
    // data.
    const ssize_t count = ::read(descriptor, buffer + UtunHeaderSize, size - UtunHeaderSize);
    if (count <= 0)
        return count;
    const unsigned int family = familyOfPacket(buffer + UtunHeaderSize, static_cast<std::size_t>(count));
    buffer[0] = static_cast<unsigned char>(family >> 24);
    buffer[1] = static_cast<unsigned char>(family >> 16);
    buffer[2] = static_cast<unsigned char>(family >> 8);
    buffer[3] = static_cast<unsigned char>(family);
    return count + static_cast<ssize_t>(UtunHeaderSize);
}

ssize_t writeUtunPacket(int descriptor, const unsigned char* data, std::size_t size)
{
    if (size <= UtunHeaderSize)
        return static_cast<ssize_t>(size);
    const ssize_t count = ::write(descriptor, data + UtunHeaderSize, size - UtunHeaderSize);
    if (count < 0)
        return count;
    return count + static_cast<ssize_t>(UtunHeaderSize);
}

} // namespace platform
