#pragma once

#include "TimeScale.h"

#include <QProcess>

namespace lab {

// Ends a test's helper process: politely first, then by force, waiting a few seconds for each.
inline void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(scaledMs(3000))) {
        process.kill();
        process.waitForFinished(scaledMs(3000));
    }
}

} // namespace lab
