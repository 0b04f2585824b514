/*
 * Starts an X server and, if asked, a tray host as plain child processes, tracked by pid without
 * QProcess. The server picks its display number and sends it back through a pipe; start() turns it
 * into the display name, which the tray host then gets in its environment. A pid of -1 means that
 * there is nothing to stop.
 */
#include "XvfbDisplay.h"

#include "TimeScale.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lab {

namespace {

constexpr int StartTimeoutMs = 10000;

// Returns the child's pid, or -1 if fork fails. A program that cannot be executed shows up only as
// a child exiting with 127. All memory is allocated before the fork, because a child forked from a
// threaded process may hardly call anything but exec. The parent-death signal follows the forking
// thread, so that thread must outlive the children.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // Pointers are taken only once the environment vector is complete, since growing it could move
    // the strings.
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The display and the tray host go with the test, also when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that.
    if (getppid() != parent)
        _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

void stop(pid_t& pid)
{
    // The guard matters: kill with 0 signals the whole process group, and with -1 every process it
    // may reach.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Reaps the child so that no zombie remains; this blocks until the child has exited.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

XvfbDisplay::~XvfbDisplay()
{
    // The tray host is a client of the display, so it goes first.
    stop(trayHost);
    stop(xvfb);
}

bool XvfbDisplay::start(bool withTrayHost, QString* error)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        *error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Only the write end goes to Xvfb, which writes the display number there once it listens.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    // Without the abstract socket the display lives in this process's /tmp alone.
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1280x1024x24", "-nolisten",
                  "tcp", "-nolisten", "local"},
                 {});
    // With this copy left open, the read below would never see end of file if Xvfb exited early.
    close(pipeFds[1]);
    if (xvfb < 0) {
        close(pipeFds[0]);
        *error = QStringLiteral("Xvfb could not be started");
        return false;
    }
    std::string number;
    pollfd reader{pipeFds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on until the newline; "99\n" becomes ":99".
    // The time limit applies to each poll, not to the whole loop.
    while (number.find('\n') == std::string::npos && poll(&reader, 1, scaledMs(StartTimeoutMs)) > 0) {
        char buffer[16];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, size_t(got));
    }
    close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) {
        *error = QStringLiteral("Xvfb did not report its display");
        stop(xvfb);
        return false;
    }
    displayName = QStringLiteral(":") + QString::fromStdString(number).trimmed();
    // If the tray host fails, Xvfb keeps running until the destructor stops it.
    return !withTrayHost || startTrayHost(error);
}

bool XvfbDisplay::startTrayHost(QString* error)
{
    trayHost = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                      "--SetDockType", "true"},
                     {"DISPLAY=" + displayName.toStdString()});
    // Catches only a failed fork; success here doesn't yet mean that a tray is present.
    if (trayHost < 0) {
        *error = QStringLiteral("trayer could not be started");
        return false;
    }
    return true;
}

} // namespace lab
