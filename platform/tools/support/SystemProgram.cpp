#include "SystemProgram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr const char* SystemDirectories[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
constexpr int NotRunnable = 127;

std::string findSystemProgram(const std::string& name)
{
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
    const std::string path = findSystemProgram(name);
    if (path.empty()) {
        std::fprintf(stderr, "%s: command not found\n", name.c_str());
        return NotRunnable;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        return NotRunnable;
    }
    if (child == 0) {
        ::execv(path.c_str(), argv.data());
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(NotRunnable);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return NotRunnable;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return NotRunnable;
}

} // namespace tools
