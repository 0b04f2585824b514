/*
 * Counts the packets held for the device and answers each event with the reader's next step. Every
 * write passes through flush, which judges the flow and resets the counts.
 */
#include "ReceiveCoalescing.h"

namespace wireguard {

ReceiveCoalescing::ReceiveCoalescing(std::size_t slotCount, std::size_t slotDatagramSize)
    : slotCount(slotCount)
    , slotDatagramSize(slotDatagramSize)
{
}

bool ReceiveCoalescing::received(std::size_t count, std::size_t firstSize)
{
    windowFoundNothing = false;
    // Only the first call of a burst returns true; burstPages then stays set until socketEmpty
    // releases the pages.
    if (burstPages || !(count > 1 || (count == 1 && !fits(firstSize))))
        return false;
    burstPages = true;
    return true;
}

ReceiveCoalescing::Step ReceiveCoalescing::beforeOpening()
{
    return slotsUsed == slotCount ? flush() : Step::Hold;
}

ReceiveCoalescing::Step ReceiveCoalescing::opened(std::size_t slotsTaken, std::size_t packets, std::size_t bytes,
                                                  bool largeTaken)
{
    slotsUsed += slotsTaken;
    heldPackets += packets;
    heldBytes += bytes;
    return largeTaken ? flush() : Step::Hold;
}

ReceiveCoalescing::Step ReceiveCoalescing::socketEmpty()
{
    if (!holding()) {
        if (!burstPages)
            return Step::Hold;
        burstPages = false;
        return Step::ReleasePages;
    }
    // flowRunning describes the previous flush, so the first packets after a quiet spell go out
    // without a window.
    if (!flowRunning || windowsTaken == CoalescingWindows || windowFoundNothing)
        return flush();
    ++windowsTaken;
    windowFoundNothing = true; // until a receive brings datagrams
    return Step::WaitWindow;
}

ReceiveCoalescing::Step ReceiveCoalescing::flush()
{
    // Must be computed before the counts are cleared: three packets of 1400 bytes (4200) mark a
    // running flow, two (2800) do not.
    flowRunning = heldPackets > 1 && heldBytes > RunningFlowBytes;
    slotsUsed = 0;
    heldPackets = 0;
    heldBytes = 0;
    windowsTaken = 0;
    windowFoundNothing = false;
    return Step::Flush;
}

} // namespace wireguard
