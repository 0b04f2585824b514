#include "PrivateTmp.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace lab {

namespace {
bool entered = false;

bool fail(QString* error, const char* step)
{
    if (error)
        *error = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}
} // namespace

bool enterPrivateTmp(QString* error)
{
    if (entered)
        return true;
    if (unshare(CLONE_NEWNS) != 0)
        return fail(error, "unshare(CLONE_NEWNS)");
    // Keep our mounts from propagating back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, "making / private");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail(error, "mounting tmpfs on /tmp");
    entered = true;
    return true;
}

bool insidePrivateTmp()
{
    return entered;
}

} // namespace lab
