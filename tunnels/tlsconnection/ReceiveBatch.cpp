/*
 * Copies arriving packets into fixed slots and writes them to the tunnel together, keeping arrival
 * order; one too long for a slot is written alone, uncopied.
 */
#include "ReceiveBatch.h"

#include "Tunnel.h"

#include <cstring>

namespace tlsconnection {

namespace {

// Enough for the longest run the device joins (64 KiB of segments) and then some.
constexpr std::size_t BatchSlots = 128;

} // namespace

ReceiveBatch::ReceiveBatch(Tunnel& tunnel)
    : tunnel(tunnel)
    , packets(BatchSlots, Tunnel::PacketSlotSize)
{
}

void ReceiveBatch::add(const void* packet, std::size_t length)
{
    if (length > packets.slotSize()) {
        // Kept packets go first, so a 3000-byte one, too long for a 2048-byte slot, cannot
        // overtake them.
        flush();
        platform::PacketView const alone{static_cast<unsigned char*>(const_cast<void*>(packet)), length};
        tunnel.writePackets(&alone, 1);
        return;
    }
    if (packets.freeSlots() == 0)
        flush();
    std::memcpy(packets.nextSlot(), packet, length);
    packets.commit(length);
}

void ReceiveBatch::flush()
{
    if (packets.empty())
        return;
    // Cleared by a destructor because writePackets can throw; packets left behind would be written
    // again by the next flush.
    struct ClearOnExit {
        platform::PacketBatch& packets;
        ~ClearOnExit() { packets.clear(); }
    } const clear{packets};
    tunnel.writePackets(packets.data(), packets.size());
}

} // namespace tlsconnection
