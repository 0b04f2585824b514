#include "SocketPathReclaim.h"

#include "FileDescriptor.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroSocketPath, "kavroSocketPath", QtDebugMsg)

namespace {

// A folder tree deeper than this is left where it was moved to.
constexpr int maxRemovalDepth = 64;

bool socketAcceptsConnections(const QByteArray& path)
{
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Removes the entry `name` in the folder `parent` and, for a folder, all it holds. Every step
// works on descriptors opened without following links, so a link swapped in meanwhile is
// removed as a link.
void removeEntryAt(int parent, const char* name, int depth)
{
    struct stat status{};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    if (depth >= maxRemovalDepth)
        return;
    FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid())
        return;
    const int listing = ::dup(folder.get());
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            removeEntryAt(folder.get(), entry->d_name, depth + 1);
    }
    ::closedir(entries);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

bool reclaimSocketPath(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status{};
    if (::lstat(encoded.constData(), &status) != 0)
        return errno == ENOENT;
    if (S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid() && socketAcceptsConnections(encoded))
        return false;

    // A socket of this user that nobody serves is what a killed run leaves: no news.
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid())
        qCWarning(kavroSocketPath).noquote() << "Taking back" << path << "from what another user put there";
    if (!S_ISDIR(status.st_mode))
        return ::unlink(encoded.constData()) == 0 || errno == ENOENT;

    // A folder is first moved aside, which frees the name at once whatever the tree holds.
    const QByteArray aside = encoded + ".removed-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    if (::rename(encoded.constData(), aside.constData()) != 0)
        return false;
    const int slash = aside.lastIndexOf('/');
    const QByteArray parentPath = slash > 0 ? aside.left(slash) : QByteArray("/");
    FileDescriptor parent(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.isValid())
        removeEntryAt(parent.get(), aside.constData() + slash + 1, 0);
    return true;
}
