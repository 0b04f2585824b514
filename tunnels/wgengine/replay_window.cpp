/*
 * Keeps one bit per counter in a ring of 64-bit words, clearing words as the greatest counter
 * moves on.
 */
#include "replay_window.h"

namespace wgengine {

bool ReplayWindow::check(uint64_t counter) const
{
    if (counter >= kRejectAfterMessages)
        return false;
    if (counter > greatest_)
        return true;
    if (greatest_ - counter >= kWindow)
        return false;
    return !(bits_[(counter / 64) % kWords] & (1ull << (counter % 64)));
}

void ReplayWindow::accept(uint64_t counter)
{
    if (counter > greatest_) {
        const uint64_t from = greatest_ / 64;
        const uint64_t to = counter / 64;
        // Words moved into still hold bits from an earlier lap: going from 100 to 300 clears words
        // 2, 3 and 4.
        const uint64_t clear = to - from < kWords ? to - from : kWords;
        for (uint64_t i = 1; i <= clear; ++i)
            bits_[(from + i) % kWords] = 0;
        greatest_ = counter;
    }
    bits_[(counter / 64) % kWords] |= 1ull << (counter % 64);
}

}  // namespace wgengine
