#pragma once

#include "PacketBatch.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// A hash of a packet's flow, the same both ways (addresses and ports combined without order);
// packets other than TCP and UDP, and fragments, go by their addresses alone. 0 for what is no
// IP packet.
std::uint32_t packetFlowHash(unsigned char const* packet, std::size_t size);

// Helper threads that write the packets one reader opened to a tun device, so that the kernel's
// work inside the write (the receiving stack runs there) leaves the reader free to receive and
// open the next batch. Each flow always goes to the same lane and every lane writes what it is
// given in order, so each flow's packets reach the device in the order the reader handed them
// over. The reader hands over whole batches, by number: up to Batches are in flight, and the
// buffers of one may be reused once waitWritten says it is written. One reader; the lanes start
// with the first batch handed over and take no signals.
class DeviceWriteLanes {
public:
    static constexpr std::size_t Batches = 4;
    // Writes packets of one flow set to the device, joining what it can in `joinRoom` (room for
    // one frame of MaxTunFrameSize). Called on a lane; an exception it throws is reported through
    // `failed` and drops that lane's part of the batch.
    using Write = std::function<void(PacketView const* packets, std::size_t count, unsigned char* joinRoom)>;

    DeviceWriteLanes(std::size_t lanes, Write write, std::function<void()> failed = {});
    ~DeviceWriteLanes();
    DeviceWriteLanes(DeviceWriteLanes const&) = delete;
    DeviceWriteLanes& operator=(DeviceWriteLanes const&) = delete;

    std::size_t lanes() const { return laneCount; }
    // Hands the packets over as batch `batch` (< Batches, written before: see waitWritten); the
    // packets stay where they are until it is written.
    void write(std::size_t batch, PacketView const* packets, std::size_t count);
    // Waits until batch `batch` is written (at once when it was never handed over).
    void waitWritten(std::size_t batch);
    // Whether anything handed over is not yet written.
    bool busy();
    // Whether the packets belong to flows of more than one lane: one flow's packets gain nothing
    // from a hand-over (they stay in order on one lane) but its cost.
    bool spreads(PacketView const* packets, std::size_t count) const;
    // Waits until everything is written, then hands the lanes' join rooms back to the kernel.
    void releasePages();
    // Batches handed over since the start.
    std::uint64_t batchesHandedOver();

private:
    struct Lane;
    std::size_t laneOf(PacketView const& packet) const;
    void start();
    void laneLoop(Lane& lane);

    std::size_t const laneCount;
    Write const writePackets;
    std::function<void()> const reportFailure;
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::unique_ptr<Lane>> laneStates;
    // The lanes the batch being handed over woke; only write() touches it (one reader).
    std::vector<Lane*> given;
    // Lanes still writing a part of each batch.
    std::array<std::size_t, Batches> unwritten{};
    std::uint64_t handedOver = 0;
    bool stopping = false;
    bool started = false;
};

} // namespace platform
