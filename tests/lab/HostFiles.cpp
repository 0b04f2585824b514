/*
 * Lays a test's own files over system paths with bind mounts, which leave the originals unchanged
 * underneath. The hosts text is written to a temporary file first and then mounted, while the
 * certificate folder is mounted as it is.
 */
#include "HostFiles.h"

#include <QDebug>
#include <QFile>
#include <QTemporaryFile>

#include <sys/mount.h>

namespace lab {

namespace {

bool bindMount(QString const& source, QString const& target)
{
    if (::mount(source.toLocal8Bit().constData(), target.toLocal8Bit().constData(), nullptr, MS_BIND, nullptr) != 0) {
        qWarning() << "bind mount of" << source << "over" << target << "failed:" << qt_error_string(errno);
        return false;
    }
    return true;
}

} // namespace

bool overrideHostsFile(QList<std::pair<QString, QString>> const& entries)
{
    static QTemporaryFile file; // must outlive the mount's users
    if (!file.isOpen() && !file.open())
        return false;
    // A second call reuses the open file, so the earlier entries are cut off first.
    file.resize(0);
    QByteArray text = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [address, name] : entries)
        text += address.toUtf8() + ' ' + name.toUtf8() + '\n';
    file.write(text);
    // Readers see only what has left Qt's write buffer.
    file.flush();
    return bindMount(file.fileName(), QStringLiteral("/etc/hosts"));
}

bool trustOnlyCertificateFolder(QString const& folder)
{
    return bindMount(folder, QStringLiteral("/etc/ssl/certs"));
}

} // namespace lab
