#include "ProcessExecutor.h"

#include "OsSpecific.h"
#include "StandInToolsFolder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

QMutex toolsDirectoryMutex;
QString& toolsDirectoryStorage()
{
    static QString directory = stand_in_tools::folderOfThisProgram();
    return directory;
}

enum class RunResult { Exited, FailedToStart, Crashed, TimedOut };

struct Run {
    RunResult result = RunResult::FailedToStart;
    int exitCode = 0;
    QByteArray output; // standard output, or both channels when merged
    QByteArray errorOutput;
    QString failure; // why the program did not start
};

// One end of a pipe, closed with the object.
struct PipeEnd {
    int fd = -1;
    ~PipeEnd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool makePipe(PipeEnd& readEnd, PipeEnd& writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd.fd = ends[0];
    writeEnd.fd = ends[1];
    // Only the parent's end: the child's end keeps blocking writes.
    ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Reads what is waiting; false once the writer's end is closed (or the read failed).
bool drain(int fd, QByteArray& into)
{
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return count < 0 && errno == EAGAIN;
    }
}

int pidDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Started by posix_spawn, which glibc implements as a vfork-style clone: the caller waits until
// the program has been executed, and no copy of this process outlives that. A copy made by fork
// lingered (under load for 100 ms and more) with every descriptor of the service - its instance
// lock, socket and tun device - when the service was killed meanwhile. The child also gets none
// of the descriptors beyond 0-2, whatever their close-on-exec flag, and default signal handling
// with nothing blocked.
Run run(const QString& program, const QList<QString>& arguments, bool merged)
{
    Run outcome;
    const QString resolved = ProcessExecutor::resolveProgram(program);
    if (resolved.isEmpty()) {
        outcome.failure = QStringLiteral("No program defined");
        qCWarning(kavroCommon).noquote() << "Program" << program << "failed to start:" << outcome.failure;
        return outcome;
    }

    std::vector<QByteArray> words{QFile::encodeName(resolved)};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    PipeEnd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || (!merged && !makePipe(errRead, errWrite))) {
        outcome.failure = QString::fromLocal8Bit(std::strerror(errno));
        qCWarning(kavroCommon).noquote() << "Program" << resolved << "failed to start:" << outcome.failure;
        return outcome;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, merged ? outWrite.fd : errWrite.fd, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t signalSet;
    ::sigemptyset(&signalSet);
    ::posix_spawnattr_setsigmask(&attributes, &signalSet);
    ::sigfillset(&signalSet);
    ::posix_spawnattr_setsigdefault(&attributes, &signalSet);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // A name without a slash is looked up through PATH, as any program started by name is.
    const int spawned = resolved.contains(QLatin1Char('/'))
        ? ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
        : ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) {
        outcome.failure = QStringLiteral("execve: ") + QString::fromLocal8Bit(std::strerror(spawned));
        qCWarning(kavroCommon).noquote() << "Program" << resolved << "failed to start:" << outcome.failure;
        return outcome;
    }

    PipeEnd exited;
    exited.fd = pidDescriptor(pid);
    QDeadlineTimer deadline(ProcessExecutor::TimeoutMs);
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        pollfd watched[3];
        nfds_t count = 0;
        for (int fd : {outRead.fd, errRead.fd, exited.fd}) {
            if (fd >= 0)
                watched[count++] = {fd, POLLIN, 0};
        }
        // Without a process descriptor the end is looked for every few milliseconds.
        int waitMs = int(deadline.remainingTime());
        if (exited.fd < 0)
            waitMs = std::min(waitMs, 5);
        if (::poll(watched, count, waitMs) < 0 && errno != EINTR)
            ::usleep(5000); // the deadline still ends the run
        if (outRead.fd >= 0 && !drain(outRead.fd, outcome.output))
            outRead.reset();
        if (errRead.fd >= 0 && !drain(errRead.fd, outcome.errorOutput))
            errRead.reset();
        pid_t ended;
        do {
            ended = ::waitpid(pid, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        // Reaped elsewhere (no status to report) counts as not ended normally.
        if (ended == pid || ended < 0) {
            reaped = ended == pid;
            break;
        }
        if (deadline.hasExpired()) {
            qCWarning(kavroCommon).noquote() << "Program" << resolved << "did not finish within"
                                             << ProcessExecutor::TimeoutMs << "ms; killed";
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.result = RunResult::TimedOut;
            break;
        }
    }
    // What the program wrote before it ended; a descendant that keeps the pipe open is not
    // waited for.
    if (outRead.fd >= 0)
        drain(outRead.fd, outcome.output);
    if (errRead.fd >= 0)
        drain(errRead.fd, outcome.errorOutput);
    if (outcome.result == RunResult::TimedOut)
        return outcome;
    if (!reaped) {
        outcome.result = RunResult::Crashed;
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        qCWarning(kavroCommon).noquote() << "Program" << resolved << "crashed: signal" << WTERMSIG(status);
        outcome.result = RunResult::Crashed;
        return outcome;
    }
    outcome.result = RunResult::Exited;
    outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

int exitCodeOf(const Run& outcome)
{
    switch (outcome.result) {
    case RunResult::FailedToStart: return ProcessExecutor::FailedToStart;
    case RunResult::Crashed: return ProcessExecutor::Crashed;
    case RunResult::TimedOut: return ProcessExecutor::TimedOut;
    case RunResult::Exited: break;
    }
    return outcome.exitCode;
}

} // namespace

QByteArray ProcessExecutor::exec(const QString& program, const QList<QString>& arguments, int& exitCode)
{
    qCDebug(kavroCommon) << "ProcessExecutor::exec" << program << arguments;
    const Run outcome = run(program, arguments, true);
    exitCode = exitCodeOf(outcome);
    return outcome.output;
}

int ProcessExecutor::exec(const QString& program, const QList<QString>& arguments, QByteArray* stdOut, QByteArray* stdErr)
{
    qCDebug(kavroCommon) << "ProcessExecutor::exec" << program << arguments;
    const Run outcome = run(program, arguments, false);
    const int exitCode = exitCodeOf(outcome);
    if (exitCode == 0) {
        if (stdOut)
            *stdOut = outcome.output;
    } else if (stdErr) {
        *stdErr = outcome.errorOutput;
        // A program that never ran has no error output; the caller still gets the reason.
        if (outcome.result == RunResult::FailedToStart && stdErr->isEmpty())
            *stdErr = outcome.failure.toUtf8();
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
