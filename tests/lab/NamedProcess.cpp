/*
 * Copies the system's sleep program into a temporary folder under the wanted name and runs that
 * copy, since Linux takes the command name from the executed file. It ends by itself after 60
 * seconds.
 */
#include "NamedProcess.h"

#include "TimeScale.h"

#include <QFile>
#include <QStandardPaths>

namespace lab {

NamedProcess::~NamedProcess()
{
    stop();
}

bool NamedProcess::start(const QString& name)
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    const QString copy = dir.filePath(name);
    // QFile::copy does not overwrite, so a second start under the same name fails here.
    if (sleep.isEmpty() || !QFile::copy(sleep, copy)) {
        qWarning("cannot copy sleep to %s", qPrintable(copy));
        return false;
    }
    process.start(copy, {QStringLiteral("60")});
    if (!process.waitForStarted(scaledMs(30000))) {
        qWarning("cannot start %s: %s", qPrintable(copy), qPrintable(process.errorString()));
        return false;
    }
    return true;
}

void NamedProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(scaledMs(30000));
}

} // namespace lab
