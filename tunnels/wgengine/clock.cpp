/*
 * Reads the steady and system clocks as durations since each clock's epoch, with one shared
 * instance created on first use.
 */
#include "clock.h"

namespace wgengine {

Duration SystemClock::monotonic() const
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

Duration SystemClock::realtime() const
{
    return std::chrono::system_clock::now().time_since_epoch();
}

SystemClock &SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}

}  // namespace wgengine
