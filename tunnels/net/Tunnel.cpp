#include "Tunnel.h"

#include "DeviceWriteLanes.h"
#include "ScratchPages.h"
#include "TunOffload.h"
#include "UtunDevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void throwErrno(const char* text)
{
    throw std::system_error(errno, std::generic_category(), text);
}

// Takes the request by reference: SIOCGIFFLAGS returns the flags through it, and the next
// step must add IFF_UP to those flags, not to zeroes.
bool ifreqIoctl(ifreq& request, unsigned long command, char const* interfaceName)
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return false;
    std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ);
    return ::ioctl(socket.get(), command, &request) == 0;
}

ifreq addressRequest(unsigned int hostOrderAddress)
{
    ifreq request{};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    std::memcpy(&request.ifr_addr, &address, sizeof(address));
    return request;
}

} // namespace

// What a batched device needs beyond the descriptor: one frame as read, the packets cut from
// it for readData, and the room in which writePackets joins segments. None is zero-filled:
// their pages become resident only as traffic reaches them.
struct Tunnel::BatchBuffers {
    static constexpr std::size_t Slots = 256;

    platform::PacketBatch pending{Slots, PacketSlotSize};
    std::size_t nextPending = 0;
    std::unique_ptr<unsigned char[]> joined = std::make_unique_for_overwrite<unsigned char[]>(platform::MaxTunFrameSize);
};

// One queue of the device as its reader sees it: the descriptor (the device's own for the first)
// and the room for one frame, not zero-filled.
struct Tunnel::ReadQueue {
    FileDescriptor own;
    int descriptor = -1;
    std::unique_ptr<unsigned char[]> frame;
};

// Which queue last read each flow of a multi-queue device, by flow hash (the hash in the high
// half of an entry, the queue in the low). The kernel sends a flow out of the queue through which
// its packets were last written, so writing a flow through the queue that reads it keeps the flow
// on that queue: moved to another queue mid-stream, its packets would reach two readers and could
// be reordered. A flow not found (never read, or its entry taken by another) goes through the
// first queue. Written by the readers, read by the writer, without a lock: a stale entry only
// names another queue.
struct Tunnel::FlowQueues {
    static constexpr std::size_t Entries = 4096;
    std::array<std::atomic<std::uint64_t>, Entries> entries{};

    void read(std::uint32_t hash, std::size_t queue)
    {
        if (hash != 0)
            entries[hash % Entries].store(std::uint64_t(hash) << 32 | queue, std::memory_order_relaxed);
    }
    std::size_t writeQueue(std::uint32_t hash) const
    {
        std::uint64_t const entry = entries[hash % Entries].load(std::memory_order_relaxed);
        return hash != 0 && entry >> 32 == hash ? std::size_t(entry & 0xffffffffu) : 0;
    }
};

Tunnel::~Tunnel() = default;

Tunnel::Tunnel(unsigned int clientIPv4, Mode mode, std::size_t queues)
    : clientAddress(clientIPv4)
{
    FileDescriptor control(platform::openUtunControl());
    if (!control.isValid())
        throwErrno("Unable to create tunnel.");

    const int flags = ::fcntl(control.get(), F_GETFD);
    if (flags < 0 || ::fcntl(control.get(), F_SETFD, flags | FD_CLOEXEC) < 0)
        throwErrno("Unable to set O_CLOEXEC for tunnel.");

    const bool batched = mode == Mode::Batched;
    const bool multiQueue = batched && queues > 1;
    if (!platform::createUtunInterface(control.get(), batched, multiQueue))
        throwErrno("ioctl call failed.");
    if (batched) {
        offloadFlags = platform::enableTunOffload(control.get());
        batch = std::make_unique<BatchBuffers>();
    }

    char name[IFNAMSIZ] = {};
    if (!platform::utunInterfaceName(control.get(), name))
        throwErrno("get tunnel name failed.");

    readQueues.push_back({FileDescriptor(), control.get(), nullptr});
    for (std::size_t queue = 1; multiQueue && queue < queues; ++queue) {
        FileDescriptor extra(platform::openUtunControl());
        // A queue the kernel refuses (a lower limit, no memory) leaves fewer readers, not none.
        if (!extra.isValid() || !platform::attachUtunQueue(extra.get(), name, true))
            break;
        int const descriptorOfQueue = extra.get();
        readQueues.push_back({std::move(extra), descriptorOfQueue, nullptr});
    }
    if (batched) {
        for (ReadQueue& queue : readQueues)
            queue.frame = std::make_unique_for_overwrite<unsigned char[]>(platform::MaxTunFrameSize);
    }
    if (readQueues.size() > 1)
        flowQueues = std::make_unique<FlowQueues>();

    interfaceIndex = ::if_nametoindex(name);

    ifreq mtuRequest{};
    mtuRequest.ifr_mtu = Mtu;
    if (!ifreqIoctl(mtuRequest, SIOCSIFMTU, name))
        throwErrno("set MTU failed.");
    ifreq sourceRequest = addressRequest(clientIPv4);
    if (!ifreqIoctl(sourceRequest, SIOCSIFADDR, name))
        throwErrno("Failed to set source IPv4 address.");
    ifreq destinationRequest = addressRequest(clientIPv4);
    if (!ifreqIoctl(destinationRequest, SIOCSIFDSTADDR, name))
        throwErrno("Failed to set destination IPv4 address.");
    ifreq maskRequest = addressRequest(0xFFFFFFFFu);
    if (!ifreqIoctl(maskRequest, SIOCSIFNETMASK, name))
        throwErrno("Failed to set IPv4 mask");

    ifreq flagsRequest{};
    if (!ifreqIoctl(flagsRequest, SIOCGIFFLAGS, name))
        throwErrno("Failed to get interface flags.");
    flagsRequest.ifr_flags |= IFF_UP;
    if (!ifreqIoctl(flagsRequest, SIOCSIFFLAGS, name))
        throwErrno("Failed to turn on interface.");

    descriptor = std::move(control);
}

long Tunnel::readData(unsigned char* buffer, unsigned long size)
{
    if (batch)
        return readBatchedData(buffer, size);
    const ssize_t count = platform::readUtunPacket(descriptor.get(), buffer, size);
    if (count > 0)
        return count;
    if (count == 0)
        throw std::system_error(errno, std::generic_category(),
                                "The read function returns 0. Unable to read data from the tunnel.");
    if (errno == EINTR || errno == ECONNREFUSED)
        return 0;
    throwErrno("Unable to read data from the tunnel.");
}

void Tunnel::writeData(unsigned char const* data, unsigned long size)
{
    if (batch) {
        if (size > platform::UtunHeaderSize) {
            platform::VirtioNetHeader const plain;
            writeFrame(&plain, data + platform::UtunHeaderSize, size - platform::UtunHeaderSize);
        }
        return;
    }
    const ssize_t count = platform::writeUtunPacket(descriptor.get(), data, size);
    if (count == static_cast<ssize_t>(size))
        return;
    if (count >= 0)
        throw std::system_error(errno, std::generic_category(), "Unable to write all data to the tunnel.");
    if (errno == EINTR || errno == ECONNREFUSED)
        return;
    throwErrno("Unable to write data to the tunnel.");
}

long Tunnel::readBatchedData(unsigned char* buffer, unsigned long size)
{
    if (batch->nextPending >= batch->pending.size()) {
        batch->pending.clear();
        batch->nextPending = 0;
        if (!readPackets(batch->pending) || batch->pending.empty())
            return 0;
    }
    platform::PacketView const packet = batch->pending[batch->nextPending++];
    if (packet.size + platform::UtunHeaderSize > size)
        return 0; // does not fit: dropped, as the kernel drops what a reader cannot take
    unsigned int const family = (packet.data[0] >> 4) == 6 ? platform::UtunFamilyIPv6 : platform::UtunFamilyIPv4;
    buffer[0] = 0;
    buffer[1] = 0;
    buffer[2] = 0;
    buffer[3] = static_cast<unsigned char>(family);
    std::memcpy(buffer + platform::UtunHeaderSize, packet.data, packet.size);
    return static_cast<long>(packet.size + platform::UtunHeaderSize);
}

bool Tunnel::readPackets(platform::PacketBatch& packets, std::size_t queue)
{
    return readPackets(packets, queue, readQueues[queue].frame.get());
}

bool Tunnel::readPackets(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom)
{
    return takeFrame(packets, queue, frameRoom, ::read(readQueues[queue].descriptor, frameRoom, platform::MaxTunFrameSize));
}

Tunnel::WaitingRead Tunnel::readWaitingPackets(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom)
{
    if (!readsWithoutWait.load(std::memory_order_relaxed))
        return WaitingRead::NoneWaiting;
    iovec room{frameRoom, platform::MaxTunFrameSize};
    const ssize_t count = ::preadv2(readQueues[queue].descriptor, &room, 1, -1, RWF_NOWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return WaitingRead::NoneWaiting;
    if (count < 0 && errno == EOPNOTSUPP) {
        readsWithoutWait.store(false, std::memory_order_relaxed);
        return WaitingRead::NoneWaiting;
    }
    return takeFrame(packets, queue, frameRoom, count) ? WaitingRead::Read : WaitingRead::Nothing;
}

bool Tunnel::takeFrame(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom, ssize_t count)
{
    if (count == 0)
        throw std::system_error(errno, std::generic_category(),
                                "The read function returns 0. Unable to read data from the tunnel.");
    if (count < 0) {
        if (errno == EINTR || errno == ECONNREFUSED)
            return false;
        throwErrno("Unable to read data from the tunnel.");
    }
    std::size_t const before = packets.size();
    bool const usable = platform::splitTunFrame(frameRoom, static_cast<std::size_t>(count), packets);
    // A frame carries one flow (a super-packet is cut from one): its first packet names it. Noted
    // before the packets go on, so that no answer to them can be written through another queue.
    if (flowQueues && packets.size() > before)
        flowQueues->read(platform::packetFlowHash(packets[before].data, packets[before].size), queue);
    return usable;
}

std::size_t Tunnel::queueCount() const
{
    return readQueues.size();
}

int Tunnel::waitForFrame(int timeoutMs, std::size_t queue) const
{
    pollfd waiting{readQueues[queue].descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs);
}

void Tunnel::releaseWritePages()
{
    platform::releaseScratchPages(batch->joined.get(), platform::MaxTunFrameSize);
}

void Tunnel::writePackets(platform::PacketView const* packets, std::size_t count)
{
    writePackets(packets, count, batch->joined.get());
}

void Tunnel::writePackets(platform::PacketView const* packets, std::size_t count, unsigned char* joinRoom)
{
    while (count > 0) {
        platform::TunFrame frame;
        std::size_t const taken =
            platform::nextTunFrame(packets, count, joinRoom, platform::MaxTunFrameSize, frame);
        if (!writeFrame(&frame.header, frame.packet, frame.size) && taken > 1) {
            // Refused as a super-packet: the segments still go, one by one.
            platform::VirtioNetHeader const plain;
            for (std::size_t index = 0; index < taken; ++index)
                writeFrame(&plain, packets[index].data, packets[index].size);
        }
        packets += taken;
        count -= taken;
    }
}

bool Tunnel::writeFrame(void const* header, unsigned char const* packet, std::size_t size)
{
    iovec parts[2] = {{const_cast<void*>(header), platform::VirtioNetHeaderSize},
                      {const_cast<unsigned char*>(packet), size}};
    int const target = flowQueues ? readQueues[flowQueues->writeQueue(platform::packetFlowHash(packet, size))].descriptor
                                  : descriptor.get();
    const ssize_t count = ::writev(target, parts, 2);
    if (count == static_cast<ssize_t>(platform::VirtioNetHeaderSize + size))
        return true;
    if (count >= 0)
        throw std::system_error(errno, std::generic_category(), "Unable to write all data to the tunnel.");
    if (errno == EINTR || errno == ECONNREFUSED || errno == EINVAL)
        return false;
    throwErrno("Unable to write data to the tunnel.");
}
