/*
 * Opens the client program read-only and takes a non-blocking exclusive flock on it; the stored
 * descriptor keeps the lock until it is closed.
 */
#include "ApplicationLock.h"

#include "OsSpecific.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>

void ApplicationLock::lock()
{
    const std::filesystem::path path = os_specific::getPathToExec();
    descriptor = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // After a failed open, get() throws before flock is reached.
    if (flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error(std::string("Error getting lockfile descriptor: ") + std::strerror(errno));
}
