/*
 * Spreads packets over worker threads by a hash of their flow and counts, per batch, the threads
 * that still have a part to write. write() sorts a batch into per-lane parts, queues its number on
 * the lanes concerned and wakes them; laneLoop() takes the numbers in turn, calls the write
 * callback without the lock and lowers the count. One mutex guards the queues, counts and flags,
 * while the parts themselves pass between reader and lane by means of those counts.
 */
#include "DeviceWriteLanes.h"

#include "ScratchPages.h"
#include "TunOffload.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <exception>

namespace platform {

std::uint32_t packetFlowHash(unsigned char const* packet, std::size_t size)
{
    // 20 bytes is the shortest IPv4 header and covers the fixed offsets read in that branch, up to
    // word(16), which ends at byte 19.
    if (size < 20)
        return 0;
    std::uint32_t addresses = 0;
    std::uint32_t ports = 0;
    std::size_t transport = 0;
    unsigned int protocol = 0;
    auto const word = [packet](std::size_t at) {
        return std::uint32_t(packet[at]) << 24 | std::uint32_t(packet[at + 1]) << 16 | std::uint32_t(packet[at + 2]) << 8
            | packet[at + 3];
    };
    if (packet[0] >> 4 == 4) {
        addresses = word(12) ^ word(16);
        protocol = packet[9];
        // The mask 0x3f keeps the more-fragments bit and the upper offset bits but drops
        // don't-fragment. Later fragments carry no ports, so the first one must ignore its own, or
        // the pieces of one datagram would hash differently.
        bool const fragment = ((packet[6] & 0x3f) | packet[7]) != 0;
        transport = fragment ? 0 : (packet[0] & 0x0fu) * 4;
    } else if (packet[0] >> 4 == 6 && size >= 40) {
        for (std::size_t at = 8; at < 40; at += 4)
            addresses ^= word(at);
        protocol = packet[6];
        transport = 40;
    } else {
        return 0;
    }
    if ((protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && transport != 0 && size >= transport + 4)
        ports = (std::uint32_t(packet[transport]) << 8 | packet[transport + 1])
            ^ (std::uint32_t(packet[transport + 2]) << 8 | packet[transport + 3]);
    std::uint32_t hash = addresses * 0x9e3779b1u ^ (ports | protocol << 16) * 0x85ebca6bu;
    hash ^= hash >> 16;
    return hash | 1; // never 0, which marks an empty entry
}

// One lane: its part of each batch, the batches it has yet to write in the order handed over,
// and its own room to join segments in (not zero-filled: resident only as traffic reaches it).
struct DeviceWriteLanes::Lane {
    std::array<std::vector<PacketView>, Batches> parts;
    std::array<std::size_t, Batches> queue{};
    std::size_t first = 0;
    std::size_t queued = 0;
    std::unique_ptr<unsigned char[]> joinRoom = std::make_unique_for_overwrite<unsigned char[]>(MaxTunFrameSize);
    // Its own, so that a batch of one flow wakes only the lane that writes it.
    std::condition_variable work;
    std::thread thread;
};

DeviceWriteLanes::DeviceWriteLanes(std::size_t lanes, Write write, std::function<void()> failed)
    : laneCount(lanes == 0 ? 1 : lanes)
    , writePackets(std::move(write))
    , reportFailure(std::move(failed))
{
    for (std::size_t index = 0; index < laneCount; ++index)
        laneStates.push_back(std::make_unique<Lane>());
    given.reserve(laneCount);
}

// A lane that sees stopping returns even with batches queued, so those are dropped; a part already
// being written is finished before join returns.
DeviceWriteLanes::~DeviceWriteLanes()
{
    {
        std::lock_guard const lock(mutex);
        stopping = true;
    }
    for (auto& lane : laneStates)
        lane->work.notify_one();
    for (auto& lane : laneStates) {
        if (lane->thread.joinable())
            lane->thread.join();
    }
}

void DeviceWriteLanes::start()
{
    // Lanes take no signals: whatever the process directs at a thread belongs to the reader's.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked while the lanes
    // are created and the reader's own mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (auto& lane : laneStates)
        lane->thread = std::thread(&DeviceWriteLanes::laneLoop, this, std::ref(*lane));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    started = true;
}

std::size_t DeviceWriteLanes::laneOf(PacketView const& packet) const
{
    return laneCount == 1 ? 0 : packetFlowHash(packet.data, packet.size) % laneCount;
}

bool DeviceWriteLanes::spreads(PacketView const* packets, std::size_t count) const
{
    for (std::size_t index = 1; index < count; ++index) {
        if (laneOf(packets[index]) != laneOf(packets[0]))
            return true;
    }
    return false;
}

void DeviceWriteLanes::write(std::size_t batch, PacketView const* packets, std::size_t count)
{
    // Until the count is 0 a lane may still read parts[batch]. The wait also keeps each number at
    // most once in a lane's queue, so the ring of Batches entries cannot overflow.
    waitWritten(batch);
    // Split outside the lock: the lanes touch only parts of batches in their queue.
    for (std::size_t index = 0; index < count; ++index) {
        laneStates[laneOf(packets[index])]->parts[batch].push_back(packets[index]);
    }
    given.clear();
    {
        std::lock_guard const lock(mutex);
        if (!started)
            start();
        ++handedOver;
        for (auto& lane : laneStates) {
            if (lane->parts[batch].empty())
                continue;
            // The position behind the last queued entry: with first 3 and queued 2, (3 + 2) % 4
            // gives 1.
            lane->queue[(lane->first + lane->queued) % Batches] = batch;
            ++lane->queued;
            ++unwritten[batch];
            given.push_back(lane.get());
        }
    }
    for (Lane* lane : given)
        lane->work.notify_one();
}

void DeviceWriteLanes::waitWritten(std::size_t batch)
{
    std::unique_lock lock(mutex);
    written.wait(lock, [&] { return unwritten[batch] == 0; });
}

bool DeviceWriteLanes::busy()
{
    std::lock_guard const lock(mutex);
    for (std::size_t const lanes : unwritten) {
        if (lanes != 0)
            return true;
    }
    return false;
}

void DeviceWriteLanes::releasePages()
{
    for (std::size_t batch = 0; batch < Batches; ++batch)
        waitWritten(batch);
    // Every lane waits for work now and touches its room only for a batch handed over later.
    for (auto& lane : laneStates)
        releaseScratchPages(lane->joinRoom.get(), MaxTunFrameSize);
}

std::uint64_t DeviceWriteLanes::batchesHandedOver()
{
    std::lock_guard const lock(mutex);
    return handedOver;
}

void DeviceWriteLanes::laneLoop(Lane& lane)
{
    std::unique_lock lock(mutex);
    for (;;) {
        lane.work.wait(lock, [&] { return stopping || lane.queued > 0; });
        if (stopping)
            return;
        std::size_t const batch = lane.queue[lane.first];
        // The slow write runs unlocked; the entry stays queued and counted meanwhile, which keeps
        // the reader off this part.
        lock.unlock();
        std::vector<PacketView>& part = lane.parts[batch];
        try {
            writePackets(part.data(), part.size(), lane.joinRoom.get());
        } catch (std::exception const&) {
            if (reportFailure)
                reportFailure();
        }
        // Cleared before the count drops, because the reader may refill this part as soon as the
        // count is 0; the vector keeps its capacity for the next batch.
        part.clear();
        lock.lock();
        lane.first = (lane.first + 1) % Batches;
        --lane.queued;
        // Lowered after a reported failure too, or waitWritten would block for good. Only the last
        // lane of the batch wakes the waiter.
        if (--unwritten[batch] == 0)
            written.notify_all();
    }
}

} // namespace platform
