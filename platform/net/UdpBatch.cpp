/*
 * Moves UDP datagrams in batches, with several messages per system call and, where the kernel
 * offers it, several datagrams per message. The receiver owns fixed message buffers and hands out
 * references into them, cutting coalesced messages back into datagrams. The sender does the
 * reverse: it groups datagrams that lie back to back in memory into segmented messages without
 * copying them. When the kernel refuses such a message, the sender turns grouping off for good and
 * goes on from the first datagram not yet sent.
 */
#include "UdpBatch.h"

#include "ScratchPages.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Room for one int-sized control message (UDP_GRO on receive, a uint16_t UDP_SEGMENT on send).
constexpr std::size_t ControlBytes = CMSG_SPACE(sizeof(int));
// The kernel's bounds for one segmented send: 64 segments and an IPv4 datagram's 64 KiB.
constexpr std::size_t MaxSegments = 64;
// 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr std::size_t MaxSegmentedBytes = 65507;

// Reports what the kernel really granted, which on Linux is double the size requested, or 0 if the
// query fails.
int bufferSize(int socket, int option)
{
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(socket, SOL_SOCKET, option, &size, &length);
    return size;
}

// The forced option goes beyond the system-wide limit but needs CAP_NET_ADMIN; without it the
// plain option is used, which the kernel caps at that limit.
void setBuffer(int socket, int forced, int limited)
{
    const int size = UdpSocketBufferBytes;
    if (::setsockopt(socket, SOL_SOCKET, forced, &size, sizeof size) != 0)
        ::setsockopt(socket, SOL_SOCKET, limited, &size, sizeof size);
}

} // namespace

UdpSocketSetup prepareUdpSocket(int socket)
{
    setBuffer(socket, SO_RCVBUFFORCE, SO_RCVBUF);
    setBuffer(socket, SO_SNDBUFFORCE, SO_SNDBUF);
    UdpSocketSetup setup;
    setup.receiveBuffer = bufferSize(socket, SO_RCVBUF);
    setup.sendBuffer = bufferSize(socket, SO_SNDBUF);
    const int on = 1;
    setup.receiveCoalescing = ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return setup;
}

// The storage is left uninitialized, so its pages are not touched before datagrams arrive. The
// message headers keep pointing at the same buffers from then on.
UdpBatchReceiver::UdpBatchReceiver(int socket)
    : socket(socket)
    , storage(std::make_unique_for_overwrite<unsigned char[]>(Messages * MessageBytes))
    , buffers(Messages)
    , messages(Messages)
    , controls(Messages * ControlBytes)
{
    for (std::size_t index = 0; index < Messages; ++index) {
        buffers[index] = {storage.get() + index * MessageBytes, MessageBytes};
        msghdr& header = messages[index].msg_hdr;
        header.msg_iov = &buffers[index];
        header.msg_iovlen = 1;
    }
}

int UdpBatchReceiver::receive(PacketBatch& datagrams, bool wait)
{
    datagrams.clear();
    // The kernel overwrites the control length and flags on each receive, so they are set afresh;
    // a stale, shorter length could leave no room for the segment size.
    for (std::size_t index = 0; index < Messages; ++index) {
        msghdr& header = messages[index].msg_hdr;
        header.msg_control = controls.data() + index * ControlBytes;
        header.msg_controllen = ControlBytes;
        header.msg_flags = 0;
    }
    // With MSG_WAITFORONE the call blocks for the first message only, then takes what is already
    // there.
    const int received = ::recvmmsg(socket, messages.data(), Messages, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (received < 0)
        return -1;
    for (int index = 0; index < received; ++index) {
        msghdr& header = messages[index].msg_hdr;
        if (header.msg_flags & MSG_TRUNC)
            continue;
        unsigned char* data = storage.get() + std::size_t(index) * MessageBytes;
        const std::size_t length = messages[index].msg_len;
        // Without a UDP_GRO message the whole payload is one datagram. With a segment size of
        // 1200, 3000 bytes become 1200, 1200 and 600.
        std::size_t segment = length;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
            if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(control), sizeof size);
                if (size > 0)
                    segment = std::size_t(size);
            }
        }
        for (std::size_t offset = 0; offset < length; offset += segment)
            datagrams.reference(data + offset, length - offset < segment ? length - offset : segment);
    }
    // Counts messages, not datagrams: coalescing makes the batch larger, and truncated messages
    // count without adding to it.
    return received;
}

// Affects only receives that wait. 1500 becomes 1 second and 500000 microseconds; 0 removes the
// limit.
void UdpBatchReceiver::setWaitLimit(int milliseconds)
{
    timeval const limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Datagrams from the last receive refer to this storage, so they must be done with first.
void UdpBatchReceiver::releasePages()
{
    releaseScratchPages(storage.get(), Messages * MessageBytes);
}

UdpBatchSender::UdpBatchSender(int socket)
    : socket(socket)
    , buffers(Messages)
    , messages(Messages)
    , controls(Messages * ControlBytes)
{
}

// Returns 0 once everything was sent, else the errno; the runs before the failing one have then
// already gone out.
int UdpBatchSender::send(const PacketView* datagrams, std::size_t count)
{
    while (count > 0) {
        // Group runs for one sendmmsg: each run is back to back, all but its last of one size.
        std::size_t firstOf[Messages + 1];
        std::size_t used = 0;
        std::size_t next = 0;
        while (next < count && used < Messages) {
            const std::size_t size = datagrams[next].size;
            std::size_t end = next + 1;
            std::size_t total = size;
            // Sizes 1200, 1200, 500 and 1200, back to back, give a run of three with 2900 bytes:
            // the shorter datagram may close a run but nothing can follow it.
            while (segmentationEnabled && end < count && end - next < MaxSegments
                   && datagrams[end].data == datagrams[end - 1].data + datagrams[end - 1].size
                   && datagrams[end - 1].size == size && datagrams[end].size <= size
                   && total + datagrams[end].size <= MaxSegmentedBytes) {
                total += datagrams[end].size;
                ++end;
            }
            msghdr& header = messages[used].msg_hdr;
            // Clears the control data of an earlier round, whose length would mark a single
            // datagram as segmented. No destination is set, so the socket must be connected.
            header = msghdr{};
            buffers[used] = {datagrams[next].data, total};
            header.msg_iov = &buffers[used];
            header.msg_iovlen = 1;
            if (end - next > 1) {
                header.msg_control = controls.data() + used * ControlBytes;
                header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
                cmsghdr* control = CMSG_FIRSTHDR(&header);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const std::uint16_t segment = std::uint16_t(size);
                std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
            }
            firstOf[used++] = next;
            next = end;
        }
        // One entry past the last run, so that firstOf[sent] is valid even when all runs went out.
        firstOf[used] = next;

        std::size_t sent = 0;
        while (sent < used) {
            // An error is reported only when the first message offered fails, so messages[sent] is
            // the one it belongs to.
            const int result = ::sendmmsg(socket, messages.data() + sent, unsigned(used - sent), MSG_NOSIGNAL);
            if (result > 0) {
                sent += std::size_t(result);
                continue;
            }
            const int error = errno;
            const bool segmented = messages[sent].msg_hdr.msg_controllen != 0;
            if (segmented && (error == EIO || error == EINVAL)) {
                // The path cannot segment (no checksum offload, or a smaller MTU): send one by one.
                segmentationEnabled = false;
                // The outer loop regroups from this run on, now one datagram per message. Those
                // have no control data, so the same error is then returned instead of retried.
                break;
            }
            return error;
        }
        // With runs starting at 0, 3 and 5, one run sent moves on by 3 datagrams.
        datagrams += firstOf[sent];
        count -= firstOf[sent];
    }
    return 0;
}

} // namespace platform
