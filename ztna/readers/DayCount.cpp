#include "DayCount.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace Ztna {

namespace {
constexpr __int128 microsecondsPerSecond = 1000000;
constexpr __int128 microsecondsPerDay = 86400 * microsecondsPerSecond;
} // namespace

int daysSince(qint64 secondsSinceEpoch)
{
    using namespace std::chrono;
    const __int128 now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // 128 bits: a stored time is outside input, and seconds × 10⁶ overflows 64 bits for large ones.
    const __int128 days = (now - __int128(secondsSinceEpoch) * microsecondsPerSecond) / microsecondsPerDay;
    return int(std::clamp<__int128>(days, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace Ztna
