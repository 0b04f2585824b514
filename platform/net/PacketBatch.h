#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

// One IP packet or datagram somewhere in memory.
struct PacketView {
    unsigned char* data = nullptr;
    std::size_t size = 0;
};

// A reusable list of packets for one batch of system calls: each packet lies either in one of
// the batch's own fixed-size slots or in memory the caller owns (reference). Nothing is
// allocated once the batch is made.
class PacketBatch {
public:
    PacketBatch(std::size_t slots, std::size_t slotSize);

    void clear();
    std::size_t size() const { return packets.size(); }
    bool empty() const { return packets.empty(); }
    PacketView const& operator[](std::size_t index) const { return packets[index]; }
    PacketView const* data() const { return packets.data(); }

    std::size_t slotSize() const { return slotBytes; }
    std::size_t freeSlots() const { return slotCount - usedSlots; }
    // The next free slot to fill (null when all are used); commit() then adds it as a packet.
    unsigned char* nextSlot();
    void commit(std::size_t length);
    // Adds a packet that stays where it is.
    void reference(unsigned char* data, std::size_t length);
    // Empties the batch and hands its slots' pages back to the kernel (see releaseScratchPages).
    void releasePages();

private:
    std::size_t slotCount;
    std::size_t slotBytes;
    std::size_t usedSlots = 0;
    // Not zero-filled: a slot's pages become resident only once a packet used them.
    std::unique_ptr<unsigned char[]> storage;
    std::vector<PacketView> packets;
};

} // namespace platform
