// A clock the test moves by hand.
#pragma once

#include "clock.h"

// Time stands still until advance() is called; monotonic() starts at one hour, and realtime()
// stays a fixed offset ahead.
class FakeClock : public wgengine::Clock {
public:
    wgengine::Duration monotonic() const override { return now_; }
    wgengine::Duration realtime() const override { return std::chrono::hours(24 * 365 * 50) + now_; }
    void advance(wgengine::Duration by) { now_ += by; }

private:
    wgengine::Duration now_ = std::chrono::hours(1);
};
