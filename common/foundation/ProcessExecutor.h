#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Runs an external program directly (never through a shell) and waits for it.
// The macOS tool names ("route", "networksetup", "ifconfig", "pkgutil", "installer", "open")
// resolve to the platform stand-in tools directory, never through PATH.
class ProcessExecutor {
public:
    // Exit codes reported when no normal exit happened; real exit statuses are 0..255.
    static constexpr int FailedToStart = -1;
    static constexpr int Crashed = -2;
    static constexpr int TimedOut = -3;
    static constexpr int TimeoutMs = 30000;

    // Standard output and error merged; the exit code goes to exitCode.
    static QByteArray exec(const QString& program, const QList<QString>& arguments, int& exitCode);

    // Separate channels: on exit code 0 stdOut receives the output, otherwise stdErr receives
    // the error output (each only when not null). Returns the exit code.
    static int exec(const QString& program, const QList<QString>& arguments,
                    QByteArray* stdOut, QByteArray* stdErr);

    // The program path actually started for a name (stand-in tools resolved; empty, so that
    // nothing starts, when there is no trusted stand-in folder).
    static QString resolveProgram(const QString& program);
    static bool isStandInTool(const QString& program);

    // Directory of the stand-in tools: beside the running program (StandInToolsFolder.h), empty
    // when that folder is not trusted; tests may point it elsewhere.
    static QString toolsDirectory();
    static void setToolsDirectory(const QString& directory);
};
