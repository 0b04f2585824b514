/*
 * Runs a system program by fork and exec and turns its end into one integer. The name is looked up
 * in a fixed list of directories, the argument vector and the optional pipe are set up before the
 * fork, and the parent drains the pipe before it waits for the child. Both overloads share this
 * path; a null output means that no pipe is made.
 */
#include "SystemProgram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr const char* SystemDirectories[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
constexpr int NotRunnable = 127;

std::string findSystemProgram(const std::string& name)
{
    // The first directory with an executable match wins, so the order of the list matters.
    for (const char* directory : SystemDirectories) {
        std::string path = std::string(directory) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

int runSystemProgram(const std::string& name, const std::vector<std::string>& arguments)
{
    return runSystemProgram(name, arguments, nullptr);
}

int runSystemProgram(const std::string& name, const std::vector<std::string>& arguments, std::string* output)
{
    const std::string path = findSystemProgram(name);
    if (path.empty()) {
        std::fprintf(stderr, "%s: command not found\n", name.c_str());
        return NotRunnable;
    }
    // These pointers borrow from name and arguments, which must stay unchanged until execv has
    // copied them.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (output && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        return NotRunnable;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        if (output) {
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        }
        return NotRunnable;
    }
    if (child == 0) {
        // The duplicate does not inherit O_CLOEXEC, so standard output stays open across execv
        // while both original pipe ends close.
        if (output && ::dup2(pipeEnds[1], STDOUT_FILENO) < 0)
            ::_exit(NotRunnable);
        ::execv(path.c_str(), argv.data());
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(NotRunnable);
    }
    // The parent gives up its own write end first, or read would never see the end. Waiting before
    // draining could hang: a child blocks once the pipe is full.
    if (output) {
        ::close(pipeEnds[1]);
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (got > 0)
                output->append(buffer, size_t(got));
            else if (got == 0 || errno != EINTR)
                break;
        }
        ::close(pipeEnds[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return NotRunnable;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child ended by signal 9 gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return NotRunnable;
}

} // namespace tools
