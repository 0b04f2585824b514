/*
 * Searches /proc for a process by command name, in one pass over the directory that ends at the
 * first match. Entries with all-digit names are taken as processes, and their comm files are
 * opened relative to the directory's descriptor. A process that exits during the scan is skipped
 * rather than treated as an error.
 */
#include "ProcessTable.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

bool isPidName(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name)
        if (!std::isdigit(static_cast<unsigned char>(*name)))
            return false;
    return true;
}

// The command name of one process, or false when it has gone away meanwhile.
bool readCommandName(int procDescriptor, const char* pid, std::string_view& out, char* buffer, size_t size)
{
    char path[NAME_MAX + 16];
    snprintf(path, sizeof(path), "%s/comm", pid);
    int fd = openat(procDescriptor, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t length = read(fd, buffer, size);
    close(fd);
    if (length <= 0)
        return false;
    // The kernel ends comm with a newline, which would make the exact comparison fail.
    if (buffer[length - 1] == '\n')
        --length;
    // The view points into the caller's buffer and holds until the next read into it.
    out = std::string_view(buffer, static_cast<size_t>(length));
    return true;
}

} // namespace

bool processWithCommandNameExists(std::string_view name)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        throw std::system_error(errno, std::generic_category(), "Failed to get process information");
    const int procDescriptor = dirfd(proc.get());
    char buffer[64];
    while (dirent* entry = readdir(proc.get())) {
        if (!isPidName(entry->d_name))
            continue;
        std::string_view command;
        if (readCommandName(procDescriptor, entry->d_name, command, buffer, sizeof(buffer)) && command == name)
            return true;
    }
    return false;
}

} // namespace platform
