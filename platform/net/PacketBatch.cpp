/*
 * Keeps a list of packet views over one block of equal slots and over memory owned elsewhere;
 * slots fill in order and become free only together, through clear().
 */
#include "PacketBatch.h"

#include "ScratchPages.h"

namespace platform {

PacketBatch::PacketBatch(std::size_t slots, std::size_t slotSize)
    : slotCount(slots)
    , slotBytes(slotSize)
    , storage(std::make_unique_for_overwrite<unsigned char[]>(slots * slotSize))
{
    // Room for every slot plus as many references: a batch never reallocates.
    packets.reserve(2 * slots + 1);
}

void PacketBatch::clear()
{
    usedSlots = 0;
    packets.clear();
}

unsigned char* PacketBatch::nextSlot()
{
    return usedSlots < slotCount ? storage.get() + usedSlots * slotBytes : nullptr;
}

void PacketBatch::commit(std::size_t length)
{
    // nextSlot() does not advance, so only this call moves on to the next slot; it needs a
    // preceding nextSlot() that returned non-null.
    packets.push_back({storage.get() + usedSlots * slotBytes, length});
    ++usedSlots;
}

void PacketBatch::reference(unsigned char* data, std::size_t length)
{
    packets.push_back({data, length});
}

void PacketBatch::releasePages()
{
    clear();
    releaseScratchPages(storage.get(), slotCount * slotBytes);
}

} // namespace platform
