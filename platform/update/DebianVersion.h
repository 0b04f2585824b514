#pragma once

#include <QString>

// Debian's version order ([epoch:]upstream[-revision], "~" before anything, letters before other
// characters), as dpkg itself applies it.
struct DebianVersion {
    // True when candidate is a well-formed version that sorts after reference
    // ("dpkg --compare-versions candidate gt reference"); otherwise false, with the reason in
    // *problem (for the log) when the two could not be compared at all.
    static bool isLater(const QString& candidate, const QString& reference, QString* problem);
};
