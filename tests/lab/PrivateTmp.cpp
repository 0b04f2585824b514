#include "PrivateTmp.h"

#include <QDir>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace lab {

namespace {
bool entered = false;
// The service's state folders (its change records and the lock of the running service).
constexpr char StateFolder[] = "/var/lib/kavro";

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
    // A checkout under /tmp (as a CI clone may be) must stay reachable: the tests start the
    // programs built there. Hold its top folder open and bind it back over the fresh tmpfs.
    QString kept;
    int keptFd = -1;
    const QString tree = QDir::cleanPath(QStringLiteral(KAVRO_BIN_DIR));
    if (tree.startsWith(QLatin1String("/tmp/"))) {
        kept = QStringLiteral("/tmp/") + tree.section(QLatin1Char('/'), 2, 2);
        keptFd = ::open(kept.toLocal8Bit().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (keptFd < 0)
            return fail(error, "opening the checkout under /tmp");
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail(error, "mounting tmpfs on /tmp");
    if (keptFd >= 0) {
        const QByteArray source = "/proc/self/fd/" + QByteArray::number(keptFd);
        const bool bound = QDir().mkpath(kept)
            && mount(source.constData(), kept.toLocal8Bit().constData(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(keptFd);
        if (!bound)
            return fail(error, "binding the checkout back under /tmp");
    }
    if (!QDir().mkpath(QLatin1String(StateFolder)) || mount("tmpfs", StateFolder, "tmpfs", 0, "mode=0755") != 0)
        return fail(error, "mounting tmpfs on the state folder");
    entered = true;
    return true;
}

bool insidePrivateTmp()
{
    return entered;
}

} // namespace lab
