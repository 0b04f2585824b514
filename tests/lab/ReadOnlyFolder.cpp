/*
 * Covers a folder with an empty read-only tmpfs in the constructor and takes it away in the
 * destructor, which acts only if the mount succeeded.
 */
#include "ReadOnlyFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace lab {

ReadOnlyFolder::ReadOnlyFolder(QString path)
    : path(std::move(path))
{
    if (!QDir().mkpath(this->path)) {
        failure = QStringLiteral("cannot create ") + this->path;
        return;
    }
    mounted = ::mount("tmpfs", QFile::encodeName(this->path).constData(), "tmpfs", MS_RDONLY, "mode=0700") == 0;
    if (!mounted)
        failure = QStringLiteral("mount over %1: %2").arg(this->path, QString::fromLocal8Bit(std::strerror(errno)));
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // MNT_DETACH unhooks the mount at once, even while something still uses it.
    if (mounted)
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
}

} // namespace lab
