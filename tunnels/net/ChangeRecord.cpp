/*
 * Stores one JSON object per name as a file in the state folder, in such a way that a crash leaves
 * either the old record or the new one. Writing goes through a temporary file beside the record,
 * which is flushed and then renamed over it; the folder is flushed after a rename or removal so
 * that the change of name lasts too. Failures return false with a text built from errno. Temporary
 * files left by a killed writer are swept up separately.
 */
#include "ChangeRecord.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char RecordSuffix[] = ".json";
constexpr char TemporarySuffix[] = ".tmp";
constexpr mode_t FolderMode = 0700;
constexpr mode_t RecordMode = 0600;

// Always returns false, so callers can report and return in one statement. The code is passed in
// because errno may change before the text is built. A null error pointer drops the text.
bool fail(QString* error, QString const& what, QString const& path, int code)
{
    if (error)
        *error = QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code)));
    return false;
}

bool syncFolder(QString const& folder, QString* error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, QStringLiteral("Cannot open"), folder, errno);
    const bool synced = ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return synced || fail(error, QStringLiteral("Cannot flush"), folder, code);
}

bool makeFolder(QString const& folder, QString* error)
{
    if (QDir(folder).exists())
        return true;
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("Cannot create"), folder, errno);
    ::chmod(QFile::encodeName(folder).constData(), FolderMode);
    return true;
}

// A single write may take only part of the data: if 40 of 100 bytes go out, the next pass starts
// at offset 40 with 60 left. An interrupted call is repeated, and a result of zero ends the loop
// as a failure instead of spinning.
bool writeAll(int fd, QByteArray const& content)
{
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

} // namespace

ChangeRecord::ChangeRecord(QString name)
    : name(std::move(name))
{
}

QString ChangeRecord::folder()
{
    return QStringLiteral(KAVRO_STATE_DIR);
}

QString ChangeRecord::path() const
{
    return folder() + QLatin1Char('/') + name + QLatin1String(RecordSuffix);
}

QJsonObject ChangeRecord::read() const
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return fromText(file.readAll());
}

QJsonObject ChangeRecord::fromText(QByteArray const& text)
{
    return QJsonDocument::fromJson(text).object();
}

bool ChangeRecord::write(QJsonObject const& record, QString* error) const
{
    if (!makeFolder(folder(), error))
        return false;
    // The temporary file sits in the record's own folder because rename replaces a file in one
    // step only within the same file system.
    const QString temporary = path() + QLatin1String(TemporarySuffix);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    // O_TRUNC reuses a file left by an interrupted write, and O_NOFOLLOW refuses a symbolic link
    // in its place.
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, RecordMode);
    if (fd < 0)
        return fail(error, QStringLiteral("Cannot create"), temporary, errno);
    // The data must be on disk before the rename. Otherwise a crash could leave the record's name
    // on a file with no content.
    const bool stored = writeAll(fd, QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n') && ::fsync(fd) == 0;
    const int code = errno;
    const bool closed = ::close(fd) == 0;
    if (!stored || !closed) {
        ::unlink(temporaryName.constData());
        return fail(error, QStringLiteral("Cannot write"), temporary, stored ? errno : code);
    }
    if (::rename(temporaryName.constData(), QFile::encodeName(path()).constData()) != 0) {
        const int renameCode = errno;
        ::unlink(temporaryName.constData());
        return fail(error, QStringLiteral("Cannot replace"), path(), renameCode);
    }
    return syncFolder(folder(), error);
}

bool ChangeRecord::clear(QString* error) const
{
    // A record that is already gone counts as cleared, so clearing twice succeeds.
    if (::unlink(QFile::encodeName(path()).constData()) != 0)
        return errno == ENOENT || fail(error, QStringLiteral("Cannot remove"), path(), errno);
    return syncFolder(folder(), error);
}

void ChangeRecord::removeUnfinishedWrites()
{
    DIR* entries = ::opendir(QFile::encodeName(folder()).constData());
    if (!entries)
        return;
    // Matches names ending in ".json.tmp", so finished records and other files stay.
    const QByteArray unfinished = QByteArray(RecordSuffix) + TemporarySuffix;
    bool removed = false;
    while (const dirent* entry = ::readdir(entries)) {
        // A plain unlink never removes a folder.
        if (QByteArray(entry->d_name).endsWith(unfinished))
            removed = ::unlinkat(::dirfd(entries), entry->d_name, 0) == 0 || removed;
    }
    ::closedir(entries);
    if (removed)
        syncFolder(folder(), nullptr);
}
