#pragma once

#include "PacketBatch.h"

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

// Several MiB: the default ~208 KiB overflows at tunnel rates.
constexpr int UdpSocketBufferBytes = 8 << 20;

struct UdpSocketSetup {
    int receiveBuffer = 0; // what the kernel reports after the change
    int sendBuffer = 0;
    bool receiveCoalescing = false; // UDP_GRO accepted
};

// Sets large socket buffers (forced past the system limit when the process may, else up to it)
// and asks for coalesced receives. Nothing here is fatal: the socket works without any of it.
UdpSocketSetup prepareUdpSocket(int socket);

// Receives datagrams from a connected socket in batches (recvmmsg), splitting coalesced reads.
class UdpBatchReceiver {
public:
    static constexpr std::size_t Messages = 32;
    static constexpr std::size_t MessageBytes = 65536;

    explicit UdpBatchReceiver(int socket);

    // Blocks until at least one datagram arrives (without `wait`, fails with EAGAIN instead) and
    // takes whatever else is waiting; the datagrams are in `datagrams` until the next call.
    // The number of messages read, or -1 with errno set on failure.
    int receive(PacketBatch& datagrams, bool wait = true);
    // The longest a waiting receive blocks before it fails with EAGAIN; 0 for no limit.
    void setWaitLimit(int milliseconds);
    // Hands the pages of the received datagrams back to the kernel (see releaseScratchPages);
    // what the last receive returned is gone.
    void releasePages();

private:
    int socket;
    // Not zero-filled: of the 2 MiB only what coalesced receives filled becomes resident.
    std::unique_ptr<unsigned char[]> storage;
    std::vector<iovec> buffers;
    std::vector<mmsghdr> messages;
    std::vector<unsigned char> controls;
};

// Sends datagrams to a connected socket in batches (sendmmsg), runs of equal-size datagrams lying
// back to back in memory as one segmented send (UDP_SEGMENT) while the path allows it.
class UdpBatchSender {
public:
    static constexpr std::size_t Messages = 64;

    explicit UdpBatchSender(int socket);

    // Sends all, in order; 0, or the errno of the first datagram that could not be sent (the
    // rest of the batch is dropped then, as a congested network would).
    int send(const PacketView* datagrams, std::size_t count);
    bool segmenting() const { return segmentationEnabled; }

private:
    int sendRange(const PacketView* datagrams, std::size_t count);

    int socket;
    bool segmentationEnabled = true;
    std::vector<iovec> buffers;
    std::vector<mmsghdr> messages;
    std::vector<unsigned char> controls;
};

} // namespace platform
