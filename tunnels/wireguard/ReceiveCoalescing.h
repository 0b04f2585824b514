#pragma once

#include <cstddef>

namespace wireguard {

// When the UDP reader writes the packets it opened to the device. Packets wait in their slots
// while the socket already holds more datagrams, so that runs of one TCP flow reach the device as
// long as they are (fewer writes, fewer acknowledgements); they go out once a receive finds
// nothing more waiting, the slots run out or a packet larger than a slot came. While a bulk flow
// runs, an empty socket is first given short windows, as a network card's interrupt moderation
// does: a peer that sends one datagram per call otherwise makes every write carry a packet or two.
// Lone packets and acknowledgements are written at once. No I/O: the reader tells it what
// happened and does what it answers; a Flush answer means every held packet is written now.
class ReceiveCoalescing {
public:
    enum class Step {
        Hold,         // receive again at once, without waiting
        WaitWindow,   // sleep one CoalescingWindowNanoseconds, then receive again
        Flush,        // write every held packet now
        ReleasePages, // nothing held and idle after a burst: give the batch buffers' pages back
    };

    // Another window follows only one that brought datagrams, so a held packet waits at most
    // CoalescingWindows windows, and a flow that paused is written after one empty window.
    static constexpr long CoalescingWindowNanoseconds = 50'000;
    static constexpr int CoalescingWindows = 4;
    // A bulk flow is one whose last write carried more than one packet and more than this many
    // bytes (two full-sized packets). Acknowledgements arrive in runs as well, but they clock the
    // sender on the other side of the device: held, they slow its upload.
    static constexpr std::size_t RunningFlowBytes = 3000;

    // `slotCount` packets can be held at once; a datagram larger than `slotDatagramSize` opens into
    // the reader's one large buffer.
    ReceiveCoalescing(std::size_t slotCount, std::size_t slotDatagramSize);

    // The next receive may block only while nothing is held.
    bool holding() const { return heldPackets > 0; }
    std::size_t freeSlots() const { return slotCount - slotsUsed; }
    bool fits(std::size_t datagramSize) const { return datagramSize <= slotDatagramSize; }

    // A receive brought `count` datagrams, the first of `firstSize` bytes. True when they start a
    // burst, which makes more pages resident than a lone datagram does: the receive then waits
    // only so long, so that an idle socket ends the burst (socketEmpty answers ReleasePages).
    bool received(std::size_t count, std::size_t firstSize);
    // Before the engine opens more of a receive's datagrams: Flush when no slot is left.
    Step beforeOpening();
    // The engine opened datagrams into `slotsTaken` slots (the large buffer counting as one,
    // `largeTaken` when it was used); `packets` of them, `bytes` in all, are held for the device.
    // Flush when the large buffer holds a packet, since it holds one only.
    Step opened(std::size_t slotsTaken, std::size_t packets, std::size_t bytes, bool largeTaken);
    // A receive found nothing waiting.
    Step socketEmpty();

private:
    Step flush();

    std::size_t const slotCount;
    std::size_t const slotDatagramSize;
    std::size_t slotsUsed = 0;
    std::size_t heldPackets = 0;
    std::size_t heldBytes = 0;
    bool flowRunning = false;
    int windowsTaken = 0;
    bool windowFoundNothing = false;
    bool burstPages = false;
};

} // namespace wireguard
