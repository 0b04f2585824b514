/*
 * Holds back a changed state until it has lasted, except Up.
 */
#include "TunnelStateFilter.h"

namespace wireguard {

TunnelStateFilter::Decision TunnelStateFilter::observe(int state)
{
    Decision decision;
    // The counter is shared by all unconfirmed states: 30 ticks of one and 30 of another let the
    // 61st report whichever it sees.
    if (state == TunnelState::Up || state == lastState || counter >= ConfirmTicks) {
        counter = 0;
        if (state != lastState) {
            lastState = state;
            decision.report = state;
        }
        return decision;
    }
    decision.startedWaiting = counter == 0;
    decision.waitingTicks = ++counter;
    return decision;
}

} // namespace wireguard
