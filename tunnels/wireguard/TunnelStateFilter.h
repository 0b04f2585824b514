#pragma once

#include <optional>

#include "TunnelState.h"

namespace wireguard {

// Decides which of the once-a-second state observations are reported: Up at once, any other
// change only once it has been seen on ConfirmTicks + 1 consecutive ticks, so that a short
// outage does not flap the user's state.
class TunnelStateFilter {
public:
    static constexpr int ConfirmTicks = 60;

    struct Decision {
        std::optional<int> report; // the state to report now, if any
        int waitingTicks = 0;      // consecutive ticks seen in an unconfirmed state
        bool startedWaiting = false; // this tick began a new wait
    };

    Decision observe(int state);
    int lastReportedState() const { return lastState; }

private:
    int lastState = TunnelState::Down;
    int counter = 0;
};

} // namespace wireguard
