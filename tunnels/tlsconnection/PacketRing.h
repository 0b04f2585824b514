#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

namespace tlsconnection {

// The outgoing packets of one WebSocket session, oldest first: the utun reader copies each packet
// in once, the service loop frames and sends it. Not locked; the session guards it.
class PacketRing {
public:
    // One element: head room for a frame header, the packet, then its length (64 bits, host order).
    static constexpr size_t HeadRoom = LWS_PRE;
    static constexpr size_t MaxPacketSize = 65540;
    static constexpr size_t LengthOffset = HeadRoom + MaxPacketSize + 4;
    static constexpr size_t ElementSize = LengthOffset + sizeof(std::uint64_t);
    static constexpr size_t Capacity = 256;

    PacketRing();
    ~PacketRing();

    PacketRing(PacketRing const&) = delete;
    PacketRing& operator=(PacketRing const&) = delete;

    // False when the ring could not be made; such a ring takes nothing.
    bool usable() const { return ring != nullptr; }
    size_t queued() const;
    // Copies one packet of at most MaxPacketSize bytes in; false when the ring is full.
    bool push(const void* packet, size_t length);
    // The oldest packet and its length, or null when none waits.
    const unsigned char* front(size_t& length) const;
    void pop();

private:
    struct lws_ring* ring;
};

static_assert(PacketRing::HeadRoom == 16 && PacketRing::ElementSize == 65568);

} // namespace tlsconnection
