#pragma once

#include "PacketBatch.h"

#include <cstddef>

class Tunnel;

namespace tlsconnection {

// The packets that arrive during one round of the WebSocket service loop, written to the batched
// device together: in-order TCP segments of one flow become one super-packet, so the kernel's
// TCP receive runs once per run of segments rather than once per packet. Used on the WebSocket
// thread only; the loop flushes it after a round that leaves nothing more to read at once (or
// after a few rounds), so no packet waits for traffic that has not arrived yet.
class ReceiveBatch {
public:
    explicit ReceiveBatch(Tunnel& tunnel);

    // Keeps a copy of one IP packet (no family header); what was kept before goes out first
    // when the batch is full or the packet exceeds a slot.
    void add(const void* packet, std::size_t length);
    // Writes the kept packets in the order they came; throws what the device's write throws,
    // the packets are gone either way.
    void flush();
    bool empty() const { return packets.empty(); }

private:
    Tunnel& tunnel;
    platform::PacketBatch packets;
};

} // namespace tlsconnection
