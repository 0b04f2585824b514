// Time source of a tunnel; tests hand in their own to drive the timers.
#pragma once

#include "protocol_constants.h"

namespace wgengine {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin: all protocol timers.
    virtual Duration monotonic() const = 0;
    // Wall-clock time since the Unix epoch: the handshake timestamp only.
    virtual Duration realtime() const = 0;
};

class SystemClock : public Clock {
public:
    Duration monotonic() const override;
    Duration realtime() const override;
    static SystemClock &instance();
};

}  // namespace wgengine
