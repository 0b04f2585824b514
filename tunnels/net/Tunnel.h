#pragma once

#include "FileDescriptor.h"
#include "PacketBatch.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <vector>

// One utun interface, up with the client address as a point-to-point /32 and MTU 1420 for the
// life of the object. Every packet read or written carries the 4-byte address-family header.
// A batched device also moves many packets per system call: the kernel hands over and takes TCP
// and UDP super-packets of up to 64 KiB, which the batch calls cut up and join.
class Tunnel {
public:
    static constexpr int Mtu = 1420;
    // Slots large enough for one packet of the device's MTU.
    static constexpr std::size_t PacketSlotSize = 2048;

    enum class Mode { Single, Batched };

    // Opens and configures a new interface; throws std::system_error and leaves nothing open on
    // failure. The address is in host byte order. A batched device falls back to plain packets
    // when the kernel refuses the offloads. A batched device asked for more than one queue
    // becomes a multi-queue device: the kernel spreads what it sends over the queues by flow, and
    // each queue is read by its own thread; one queue when the kernel refuses more.
    explicit Tunnel(unsigned int clientIPv4, Mode mode = Mode::Single, std::size_t queues = 1);
    ~Tunnel();

    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // One blocking read of one packet with its header; 0 when interrupted before any data.
    long readData(unsigned char* buffer, unsigned long size);
    // One write of one whole packet with its header; an interrupted or refused write drops it.
    void writeData(unsigned char const* data, unsigned long size);

    // The device's queues (1 unless multi-queue); the read calls below take one, each queue read
    // by one thread at a time.
    std::size_t queueCount() const;
    // Batched devices only. One blocking read, as plain IP packets (no header) with complete
    // checksums added to `packets`; false when interrupted or when nothing usable was read.
    bool readPackets(platform::PacketBatch& packets, std::size_t queue = 0);
    // The same into the caller's own frame room (platform::MaxTunFrameSize bytes), for a queue
    // that several threads read in turn: the packets may point into the room.
    bool readPackets(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom);
    // The same without blocking: a frame already waiting is read (Read, or Nothing when it was
    // unusable or the call interrupted), an empty queue returns NoneWaiting at once. Also
    // NoneWaiting, every time, on a kernel that cannot read a tun device without blocking per call.
    enum class WaitingRead { Read, Nothing, NoneWaiting };
    WaitingRead readWaitingPackets(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom);
    // Waits up to timeoutMs for something to read: as poll, 0 when nothing came in that time,
    // -1 with errno set when interrupted.
    int waitForFrame(int timeoutMs, std::size_t queue = 0) const;
    // Batched devices only. Hands the pages of the room where written packets are joined back to
    // the kernel once a burst is over (from the thread that writes). Readers with a frame room of
    // their own hand back its pages themselves.
    void releaseWritePages();
    // Batched devices only. Writes the IP packets (no header), joining runs of one TCP flow.
    void writePackets(platform::PacketView const* packets, std::size_t count);
    // The same from any thread: several may write at once, each joining in its own room of
    // platform::MaxTunFrameSize bytes.
    void writePackets(platform::PacketView const* packets, std::size_t count, unsigned char* joinRoom);
    // The TUN_F_* offloads the kernel accepted; 0 for a single-packet device.
    unsigned int offloads() const { return offloadFlags; }

    unsigned int getInterfaceIndex() const { return interfaceIndex; }
    unsigned int getClientAddress() const { return clientAddress; }

private:
    struct BatchBuffers;

    long readBatchedData(unsigned char* buffer, unsigned long size);
    bool takeFrame(platform::PacketBatch& packets, std::size_t queue, unsigned char* frameRoom, ssize_t count);
    bool writeFrame(void const* header, unsigned char const* packet, std::size_t size);

    struct ReadQueue;
    struct FlowQueues;

    FileDescriptor descriptor;
    std::unique_ptr<BatchBuffers> batch; // only for a batched device
    // The first reads `descriptor`; further ones have descriptors of their own.
    std::vector<ReadQueue> readQueues;
    std::unique_ptr<FlowQueues> flowQueues; // only with several queues
    unsigned int offloadFlags = 0;
    std::atomic<bool> readsWithoutWait{true}; // until the kernel refuses one
    unsigned int interfaceIndex = 0;
    unsigned int clientAddress = 0;
};
