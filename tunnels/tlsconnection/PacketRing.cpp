#include "PacketRing.h"

#include <cstring>

namespace tlsconnection {

// The library's ring keeps one slot free, so it is made one larger to hold Capacity packets.
PacketRing::PacketRing()
    : ring(lws_ring_create(ElementSize, Capacity + 1, nullptr))
{
}

PacketRing::~PacketRing()
{
    if (ring != nullptr)
        lws_ring_destroy(ring);
}

size_t PacketRing::queued() const
{
    return ring != nullptr ? Capacity - lws_ring_get_count_free_elements(ring) : 0;
}

bool PacketRing::push(const void* packet, size_t length)
{
    if (ring == nullptr || lws_ring_get_count_free_elements(ring) == 0)
        return false;
    // Written in place: whole elements only, so the free space at the head is one element.
    void* start = nullptr;
    size_t room = 0;
    lws_ring_next_linear_insert_range(ring, &start, &room);
    if (start == nullptr || room < ElementSize)
        return false;
    auto* element = static_cast<unsigned char*>(start);
    std::memcpy(element + HeadRoom, packet, length);
    const std::uint64_t length64 = length;
    std::memcpy(element + LengthOffset, &length64, sizeof length64);
    lws_ring_bump_head(ring, ElementSize);
    return true;
}

const unsigned char* PacketRing::front(size_t& length) const
{
    const auto* element = ring != nullptr ? static_cast<const unsigned char*>(lws_ring_get_element(ring, nullptr)) : nullptr;
    if (element == nullptr)
        return nullptr;
    std::uint64_t length64 = 0;
    std::memcpy(&length64, element + LengthOffset, sizeof length64);
    length = static_cast<size_t>(length64);
    return element + HeadRoom;
}

void PacketRing::pop()
{
    if (ring != nullptr)
        lws_ring_consume(ring, nullptr, nullptr, 1);
}

} // namespace tlsconnection
