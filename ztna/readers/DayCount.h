#pragma once

#include <QtGlobal>

namespace Ztna {

// Whole days from a time (seconds since the epoch) to now, truncated toward zero: negative for
// a time more than a day ahead. Times so far off that the count leaves the int range give its
// nearest bound.
int daysSince(qint64 secondsSinceEpoch);

} // namespace Ztna
