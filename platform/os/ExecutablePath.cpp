/*
 * Resolves the path of the running program from the /proc/self/exe link.
 */
#include "ExecutablePath.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace platform {

std::filesystem::path currentExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length <= 0)
        return {};
    // readlink cuts silently, so a full buffer may hold a shortened path and is refused.
    if (static_cast<size_t>(length) >= sizeof(buffer)) {
        errno = ENAMETOOLONG;
        return {};
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length)));
}

} // namespace platform
