#pragma once

#include <QtGlobal>

// Retry time-outs (milliseconds) that an ended authorization hands to its session.
namespace utmretry {

inline constexpr qint64 Immediately = 0;
// A transport or tunnel failure: the session may try again after a second.
inline constexpr qint64 AfterFailureMs = 1000;
// The UTM closed the connection normally (it unauthorized the agent).
inline constexpr qint64 AfterUnauthorizedMs = 2000;

} // namespace utmretry
