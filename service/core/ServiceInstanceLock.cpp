/*
 * Takes an exclusive flock on the state folder itself, creating it first if missing, and keeps the
 * open descriptor in the object, because closing it would give up the lock.
 */
#include "ServiceInstanceLock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

constexpr mode_t FolderMode = 0700;
constexpr unsigned long RetryMs = 50;

QString failure(const char* step, const QString& folder)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(step), folder, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

ServiceInstanceLock::Result ServiceInstanceLock::acquire(const QString& folder, QString* error, int waitMs)
{
    const QByteArray path = QFile::encodeName(folder);
    FileDescriptor opened(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.isValid() && errno == ENOENT) {
        // Only the parents are made here, so the folder itself gets its private mode from mkdir
        // below.
        QDir().mkpath(QFileInfo(folder).path());
        if (::mkdir(path.constData(), FolderMode) != 0 && errno != EEXIST) {
            *error = failure("Cannot create", folder);
            return Result::Failed;
        }
        opened = FileDescriptor(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!opened.isValid()) {
        *error = failure("Cannot open", folder);
        return Result::Failed;
    }
    const QDeadlineTimer deadline(waitMs);
    // With waitMs 5000 and 50 ms between tries, a held lock is tried about 100 times; with 0,
    // once. An interrupted call is repeated without waiting.
    while (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            *error = failure("Cannot lock", folder);
            return Result::Failed;
        }
        // Not a failure: *error stays untouched.
        if (deadline.hasExpired())
            return Result::HeldByAnother;
        QThread::msleep(RetryMs);
    }
    lockedFolder = std::move(opened);
    return Result::Acquired;
}
