#include "InstallerRun.h"

#include <QFile>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char SystemdRuntimeFolder[] = "/run/systemd/system";
constexpr char SystemdRun[] = "/usr/bin/systemd-run";
constexpr char RemoveProgram[] = "/usr/bin/rm";
constexpr char UnitPrefix[] = "kavro-agent-update-";
// The watcher's end of the status pipe, moved here before every other descriptor is closed.
constexpr int WatcherStatusFd = 3;
constexpr int NotRunnable = 127;
constexpr int OutputPollMs = 200;

std::atomic<unsigned> runCount{0};

// A path as one word of a unit's command line: quoted, with the characters systemd would
// expand or unescape there ("%" specifiers, "$" variables, backslashes, quotes) escaped.
QString unitCommandWord(const QString& path)
{
    QString word;
    for (const QChar c : path) {
        if (c == QLatin1Char('%') || c == QLatin1Char('$'))
            word += c;
        else if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            word += QLatin1Char('\\');
        word += c;
    }
    return QLatin1Char('"') + word + QLatin1Char('"');
}

QStringList commandLine(const QString& program, const QStringList& arguments, const QString& packagePath)
{
    if (!InstallerRun::systemdIsInit())
        return QStringList{program} + arguments;
    // A transient service is outside the agent's unit, so stopping the agent leaves it running;
    // "--wait" hands its exit status back, and the unit removes the package even when the
    // watcher went with the agent.
    const QString unit = QLatin1String(UnitPrefix) + QString::number(::getpid()) + QLatin1Char('-')
        + QString::number(++runCount);
    return QStringList{QLatin1String(SystemdRun), QStringLiteral("--quiet"), QStringLiteral("--wait"),
                       QStringLiteral("--collect"), QStringLiteral("--service-type=exec"),
                       QStringLiteral("--unit=") + unit,
                       QStringLiteral("--property=ExecStopPost=") + QLatin1String(RemoveProgram)
                           + QStringLiteral(" -f -- ") + unitCommandWord(packagePath),
                       QStringLiteral("--"), program}
        + arguments;
}

void setSignalDefault(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return InstallerRun::UnknownExit;
}

// The installer itself: default signal handling, no descriptor of the service, its output to
// the watcher. Only async-signal-safe calls between fork and exec.
[[noreturn]] void execInstaller(char* const* argv, int outputFd)
{
    setSignalDefault(SIGPIPE, SIG_DFL);
    setSignalDefault(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (nullFd < 0 || ::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outputFd, STDOUT_FILENO) < 0
        || ::dup2(outputFd, STDERR_FILENO) < 0)
        ::_exit(NotRunnable);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv);
    ::_exit(NotRunnable);
}

// Passes on what the installer wrote so far to the service's standard error (while there is one:
// a log that went away never fails the installer). False once the installer's end has closed it.
bool relayOutput(int outputFd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(outputFd, buffer, sizeof buffer);
        if (count == 0)
            return false;
        if (count < 0)
            return errno == EINTR || errno == EAGAIN;
        if (::write(STDERR_FILENO, buffer, size_t(count)) < 0) {
            // Nobody reads the log any more; keep draining so the installer never blocks.
        }
    }
}

// The watcher: starts the installer, relays its output, waits for it, removes the package and
// reports the exit status. Its end is the installer's exit, not the end of its output: a service
// that the package's scripts start may inherit that output and keep it open.
[[noreturn]] void watch(char* const* argv, const char* packagePath)
{
    setSignalDefault(SIGPIPE, SIG_IGN);
    setSignalDefault(SIGCHLD, SIG_DFL);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        ::_exit(0);
    const pid_t installer = ::fork();
    if (installer == 0)
        execInstaller(argv, output[1]);
    ::close(output[1]);
    int code = NotRunnable;
    if (installer > 0) {
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        pollfd readable{output[0], POLLIN, 0};
        int status = 0;
        pid_t ended = 0;
        while (ended == 0 || (ended < 0 && errno == EINTR)) {
            ::poll(&readable, 1, OutputPollMs);
            if (readable.fd >= 0 && !relayOutput(readable.fd))
                readable.fd = -1;
            ended = ::waitpid(installer, &status, WNOHANG);
        }
        if (readable.fd >= 0)
            relayOutput(readable.fd);
        code = ended == installer ? exitCodeOf(status) : InstallerRun::UnknownExit;
    }
    ::unlink(packagePath);
    if (::write(WatcherStatusFd, &code, sizeof code) < 0) {
        // The service that started the installer is gone; nobody waits for the answer.
    }
    ::_exit(0);
}

} // namespace

InstallerRun::InstallerRun(QObject* parent)
    : QObject(parent)
{
}

InstallerRun::~InstallerRun()
{
    release();
}

bool InstallerRun::systemdIsInit()
{
    struct stat status {};
    return ::lstat(SystemdRuntimeFolder, &status) == 0 && S_ISDIR(status.st_mode);
}

bool InstallerRun::start(const QString& program, const QStringList& arguments, const QString& packagePath)
{
    if (statusFd >= 0)
        return false;
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<QByteArray> words;
    for (const QString& word : commandLine(program, arguments, packagePath))
        words.push_back(QFile::encodeName(word));
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray package = QFile::encodeName(packagePath);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return false;
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (intermediate == 0) {
        // Double fork: the watcher is nobody's child but init's, so it leaves no zombie here
        // and survives the service; a session of its own keeps it out of the service's group.
        ::setsid();
        if (::dup2(status[1], WatcherStatusFd) < 0)
            ::_exit(1);
        ::close_range(WatcherStatusFd + 1, ~0U, 0);
        const pid_t watcher = ::fork();
        if (watcher == 0)
            watch(argv.data(), package.constData());
        ::_exit(watcher > 0 ? 0 : 1);
    }
    ::close(status[1]);
    int intermediateStatus = 0;
    while (::waitpid(intermediate, &intermediateStatus, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(intermediateStatus) || WEXITSTATUS(intermediateStatus) != 0) {
        ::close(status[0]);
        return false;
    }
    statusFd = status[0];
    notifier = new QSocketNotifier(statusFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InstallerRun::onStatusReadable);
    return true;
}

void InstallerRun::onStatusReadable()
{
    int code = UnknownExit;
    ssize_t count;
    do {
        count = ::read(statusFd, &code, sizeof code);
    } while (count < 0 && errno == EINTR);
    if (count != sizeof code)
        code = UnknownExit;
    release();
    emit finished(code);
}

void InstallerRun::release()
{
    if (notifier) {
        notifier->setEnabled(false);
        delete notifier;
        notifier = nullptr;
    }
    if (statusFd >= 0) {
        ::close(statusFd);
        statusFd = -1;
    }
}
