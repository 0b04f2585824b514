#pragma once

#include "ServiceProcess.h"

#include <QDebug>
#include <QFileInfo>
#include <QStringList>

namespace lab {

// Runs the service's clocks (wall and monotonic, and its sleeps) `factor` times faster through
// libfaketime (scripts/setup.sh installs it). False when the library is missing. A sanitizer-built
// service hangs at start with it preloaded, so tests using it are not built there.
inline bool useFastClock(ServiceProcess& service, int factor)
{
    static const QStringList libraries = {QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"),
                                          QStringLiteral("/usr/lib/faketime/libfaketimeMT.so.1")};
    for (QString const& library : libraries) {
        if (QFileInfo::exists(library)) {
            service.setEnvironmentVariable(QStringLiteral("LD_PRELOAD"), library);
            service.setEnvironmentVariable(QStringLiteral("FAKETIME"), QStringLiteral("+0 x%1").arg(factor));
            return true;
        }
    }
    qWarning() << "libfaketime is missing (scripts/setup.sh installs it)";
    return false;
}

} // namespace lab
