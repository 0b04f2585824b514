#include "PublishedSocket.h"

#include "FileDescriptor.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(kavroSocketPath, "kavroSocketPath", QtDebugMsg)

namespace {

// QLocalServer's own backlog.
constexpr int listenBacklog = 50;
// A fresh name is taken only when another user guessed it already.
constexpr int bindAttempts = 8;
// Someone creating and removing things at the name could make each of the two renames find the
// other state; every round needs that to happen between two system calls.
constexpr int swapAttempts = 100;
// A swapped-out tree deeper or larger than this keeps the rest where it was swapped to: its
// owner's own files, which no longer block anything.
constexpr int maxRemovalDepth = 64;
constexpr int maxRemovedEntries = 10000;

QString failure(const char* step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

QByteArray freshNameBeside(const QByteArray& name)
{
    return name + '.' + QUuid::createUuid().toByteArray(QUuid::Id128);
}

// Removes the entry `name` in the folder `parent` and, for a folder, what it holds. Every step
// works on descriptors opened without following links, so a link swapped in meanwhile is
// removed as a link; what cannot be removed stays.
void removeEntryAt(int parent, const char* name, int depth, int& budget)
{
    struct stat status{};
    if (--budget < 0 || ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    if (depth >= maxRemovalDepth)
        return;
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR* entries = ::fdopendir(folder);
    if (!entries) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            removeEntryAt(folder, entry->d_name, depth + 1, budget);
    }
    ::closedir(entries);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Puts `fresh` at `name` in one step whatever is there; true when something was swapped out
// (it is then at `fresh`).
bool swapIntoPlace(int folder, const char* fresh, const char* name, bool* swapped)
{
    for (int attempt = 0; attempt < swapAttempts; ++attempt) {
        if (::renameat2(folder, fresh, folder, name, RENAME_EXCHANGE) == 0) {
            *swapped = true;
            return true;
        }
        if (errno != ENOENT)
            return false;
        if (::renameat2(folder, fresh, folder, name, RENAME_NOREPLACE) == 0) {
            *swapped = false;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EAGAIN;
    return false;
}

// Whether a process running as root listens at `name`: another service, whose clients would be
// cut off by a swap. The entry is opened without following a link and connected to through
// that very descriptor, so a link another user put there never points this at some other root
// program's socket; a socket file only root can have made is looked at at all.
bool rootServiceListensAt(int folder, const char* name)
{
    FileDescriptor entry(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status{};
    if (!entry.isValid() || ::fstat(entry.get(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != 0)
        return false;
    FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.isValid())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", entry.get());
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return errno == EAGAIN; // a listener whose backlog is full
    ucred peer{};
    socklen_t length = sizeof(peer);
    return ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == 0;
}

} // namespace

PublishedSocket::PublishedSocket(QString path)
    : path(std::move(path))
{
}

PublishedSocket::~PublishedSocket()
{
    if (inode == 0)
        return;
    const QByteArray target = QFile::encodeName(path);
    struct stat status{};
    if (::lstat(target.constData(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == device
        && status.st_ino == inode)
        ::unlink(target.constData());
}

int PublishedSocket::publish(QString* error)
{
    const QByteArray target = QFile::encodeName(path);
    const int slash = target.lastIndexOf('/');
    const QByteArray folderPath = slash > 0 ? target.left(slash) : QByteArray("/");
    const QByteArray name = target.mid(slash + 1);
    FileDescriptor folder(::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid()) {
        *error = failure("open of the socket's folder");
        return -1;
    }
    // Only what nobody serves, or another user put there, is taken back.
    if (rootServiceListensAt(folder.get(), name.constData())) {
        *error = QStringLiteral("Another service already listens on %1").arg(path);
        return -1;
    }

    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        *error = failure("socket");
        return -1;
    }
    QByteArray fresh;
    auto discard = qScopeGuard([&] {
        ::close(listening);
        if (!fresh.isEmpty())
            ::unlinkat(folder.get(), fresh.constData(), 0);
    });

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    for (int attempt = 0; attempt < bindAttempts && fresh.isEmpty(); ++attempt) {
        const QByteArray candidate = freshNameBeside(name);
        const QByteArray candidatePath = folderPath + '/' + candidate;
        if (size_t(candidatePath.size()) >= sizeof(address.sun_path)) {
            errno = ENAMETOOLONG;
            break;
        }
        std::memcpy(address.sun_path, candidatePath.constData(), size_t(candidatePath.size()) + 1);
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            fresh = candidate;
        else if (errno != EADDRINUSE)
            break;
    }
    if (fresh.isEmpty()) {
        *error = failure("bind");
        return -1;
    }
    // Every local user may connect (connecting needs write access to the socket file). Nobody
    // else can rename or replace this root-owned entry of a sticky folder meanwhile.
    struct stat status{};
    if (::fchmodat(folder.get(), fresh.constData(), 0777, 0) != 0
        || ::fstatat(folder.get(), fresh.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0
        || ::listen(listening, listenBacklog) != 0) {
        *error = failure("preparing the socket");
        return -1;
    }

    bool swapped = false;
    if (!swapIntoPlace(folder.get(), fresh.constData(), name.constData(), &swapped)) {
        *error = failure("rename into place");
        return -1;
    }
    discard.dismiss();
    device = status.st_dev;
    inode = status.st_ino;
    if (!swapped)
        return listening;

    // A socket of this user that nobody serves is what a killed run leaves: no news.
    struct stat previous{};
    if (::fstatat(folder.get(), fresh.constData(), &previous, AT_SYMLINK_NOFOLLOW) == 0
        && (!S_ISSOCK(previous.st_mode) || previous.st_uid != ::geteuid()))
        qCWarning(kavroSocketPath).noquote() << "Taking back" << path << "from what another user put there";
    int budget = maxRemovedEntries;
    removeEntryAt(folder.get(), fresh.constData(), 0, budget);
    if (::fstatat(folder.get(), fresh.constData(), &previous, AT_SYMLINK_NOFOLLOW) == 0)
        qCWarning(kavroSocketPath).noquote() << "What was at" << path << "could not all be removed; it is left at"
                                             << QString::fromLocal8Bit(folderPath + '/' + fresh);
    return listening;
}
