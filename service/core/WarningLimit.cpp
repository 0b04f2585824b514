/*
 * Sorts calls by their count in the current window: 20 are logged, the 21st announced, later ones
 * dropped.
 */
#include "WarningLimit.h"

WarningLimit::Verdict WarningLimit::next()
{
    if (!window.isValid() || window.elapsed() >= WindowMs) {
        window.start();
        lines = 0;
    }
    ++lines;
    if (lines <= LinesPerWindow)
        return Verdict::Log;
    return lines == LinesPerWindow + 1 ? Verdict::AnnounceSuppression : Verdict::Drop;
}
