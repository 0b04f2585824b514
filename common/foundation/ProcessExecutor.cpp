#include "ProcessExecutor.h"

#include "OsSpecific.h"
#include "StandInToolsFolder.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>

namespace {

QMutex toolsDirectoryMutex;
QString& toolsDirectoryStorage()
{
    static QString directory = stand_in_tools::folderOfThisProgram();
    return directory;
}

enum class RunResult { Exited, FailedToStart, Crashed, TimedOut };

// Starts the program with standard input closed and waits for it within the time limit;
// a program still running then is killed.
RunResult run(QProcess& process, const QString& program, const QList<QString>& arguments, QIODevice::OpenMode mode)
{
    const QString resolved = ProcessExecutor::resolveProgram(program);
    process.setStandardInputFile(QProcess::nullDevice());
    QDeadlineTimer deadline(ProcessExecutor::TimeoutMs);
    process.start(resolved, arguments, mode);
    if (!process.waitForStarted(int(deadline.remainingTime()))) {
        qCWarning(kavroCommon).noquote() << "Program" << resolved << "failed to start:" << process.errorString();
        return RunResult::FailedToStart;
    }
    if (!process.waitForFinished(int(deadline.remainingTime()))) {
        if (process.state() != QProcess::NotRunning) {
            qCWarning(kavroCommon).noquote() << "Program" << resolved << "did not finish within"
                                             << ProcessExecutor::TimeoutMs << "ms; killed";
            process.kill();
            process.waitForFinished(1000);
            return RunResult::TimedOut;
        }
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        qCWarning(kavroCommon).noquote() << "Program" << resolved << "crashed:" << process.errorString();
        return RunResult::Crashed;
    }
    return RunResult::Exited;
}

int failureCode(RunResult result, const QProcess& process)
{
    switch (result) {
    case RunResult::FailedToStart: return ProcessExecutor::FailedToStart;
    case RunResult::Crashed: return ProcessExecutor::Crashed;
    case RunResult::TimedOut: return ProcessExecutor::TimedOut;
    case RunResult::Exited: break;
    }
    return process.exitCode();
}

} // namespace

QByteArray ProcessExecutor::exec(const QString& program, const QList<QString>& arguments, int& exitCode)
{
    qCDebug(kavroCommon) << "ProcessExecutor::exec" << program << arguments;
    QProcess process;
    process.setReadChannel(QProcess::StandardOutput);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const RunResult result = run(process, program, arguments, QIODevice::ReadOnly);
    exitCode = failureCode(result, process);
    return process.readAll();
}

int ProcessExecutor::exec(const QString& program, const QList<QString>& arguments, QByteArray* stdOut, QByteArray* stdErr)
{
    qCDebug(kavroCommon) << "ProcessExecutor::exec" << program << arguments;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const RunResult result = run(process, program, arguments, QIODevice::ReadWrite);
    const int exitCode = failureCode(result, process);
    if (exitCode == 0) {
        if (stdOut)
            *stdOut = process.readAllStandardOutput();
    } else if (stdErr) {
        *stdErr = process.readAllStandardError();
        // A program that never ran has no error output; the caller still gets the reason.
        if (result == RunResult::FailedToStart && stdErr->isEmpty())
            *stdErr = process.errorString().toUtf8();
    }
    return exitCode;
}

bool ProcessExecutor::isStandInTool(const QString& program)
{
    static const QStringList names = {
        QStringLiteral("route"), QStringLiteral("networksetup"), QStringLiteral("ifconfig"),
        QStringLiteral("pkgutil"), QStringLiteral("installer"), QStringLiteral("open"),
    };
    return names.contains(program);
}

QString ProcessExecutor::resolveProgram(const QString& program)
{
    if (!isStandInTool(program))
        return program;
    const QString directory = toolsDirectory();
    // No trusted folder: nothing is started rather than a same-named program from elsewhere.
    if (directory.isEmpty())
        return QString();
    return directory + QLatin1Char('/') + program;
}

QString ProcessExecutor::toolsDirectory()
{
    QMutexLocker locker(&toolsDirectoryMutex);
    return toolsDirectoryStorage();
}

void ProcessExecutor::setToolsDirectory(const QString& directory)
{
    QMutexLocker locker(&toolsDirectoryMutex);
    toolsDirectoryStorage() = directory;
}
