/*
 * Checks that a package carries an origin signature made by a key in a keyring that root controls.
 * verify takes the keyring's checked bytes, has readMembers locate the archive's members, puts
 * keyring and signature into a temporary folder and pipes the contents of the first three members
 * through gpgv. Acceptance needs a complete stream, exit code 0 and a status text that
 * statusAccepts agrees to; every other outcome is false with a reason in *problem. The package
 * stays open throughout, and the offsets found first are what the later reads seek to.
 */
#include "PackageSignature.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char Verifier[] = "/usr/bin/gpgv";
constexpr char SignatureMember[] = "_gpgorigin";
constexpr qint64 MaximumKeyringBytes = 16 * 1024 * 1024;
constexpr qint64 MaximumSignatureBytes = 64 * 1024;
constexpr qint64 ChunkBytes = 1024 * 1024;
constexpr int VerifyTimeoutMs = 60000;

constexpr int ArMagicSize = 8;
constexpr int ArHeaderSize = 60;

using Member = PackageSignature::Member;

// Mode 0644 owned by root passes; 0664 fails on the group's write bit, and any other owner fails
// whatever the mode.
bool onlyRootCanWrite(const struct stat& status)
{
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The keyring's bytes, read through the descriptor whose owner and mode were checked, so that
// what gpgv sees is what was checked.
std::optional<QByteArray> readTrustedKeyring(const QString& path, QString* problem)
{
    const QFileInfo info(path);
    if (!info.isAbsolute()) {
        *problem = QStringLiteral("the keyring path \"%1\" is not absolute").arg(path);
        return std::nullopt;
    }
    const QByteArray folderPath = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    // The folder matters as much as the file: whoever may write in it can put another file under
    // the keyring's name.
    const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *problem = QStringLiteral("the keyring's folder %1 cannot be opened: %2")
                       .arg(info.absolutePath(), QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat folderStatus {};
    const bool folderSafe = ::fstat(folder, &folderStatus) == 0 && onlyRootCanWrite(folderStatus);
    // Opening relative to the folder's descriptor ties the file to the folder just examined, even
    // if the path changes meanwhile. O_NOFOLLOW refuses a symbolic link as the last component, and
    // O_NONBLOCK keeps a FIFO from holding up the open.
    const int file = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Saved at once because close may overwrite errno.
    const int openError = errno;
    ::close(folder);
    if (!folderSafe) {
        if (file >= 0)
            ::close(file);
        *problem = QStringLiteral("the keyring's folder %1 may be written by others than root").arg(info.absolutePath());
        return std::nullopt;
    }
    if (file < 0) {
        *problem = QStringLiteral("the keyring %1 cannot be opened: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(openError)));
        return std::nullopt;
    }
    QFile keyring;
    // From here on the QFile owns the descriptor and closes it on every return; only a failed open
    // leaves that to the code below.
    if (!keyring.open(file, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(file);
        *problem = QStringLiteral("the keyring %1 cannot be read").arg(path);
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !onlyRootCanWrite(status)) {
        *problem = QStringLiteral("the keyring %1 is not a regular file that only root may write").arg(path);
        return std::nullopt;
    }
    if (status.st_size > MaximumKeyringBytes) {
        *problem = QStringLiteral("the keyring %1 is larger than %2 bytes").arg(path).arg(MaximumKeyringBytes);
        return std::nullopt;
    }
    // The size is checked again on what was read, since the file may have grown after fstat.
    QByteArray bytes = keyring.readAll();
    if (bytes.isEmpty() || bytes.size() > MaximumKeyringBytes) {
        *problem = bytes.isEmpty() ? QStringLiteral("the keyring %1 holds no key").arg(path)
                                   : QStringLiteral("the keyring %1 is larger than %2 bytes").arg(path).arg(MaximumKeyringBytes);
        return std::nullopt;
    }
    return bytes;
}

// A header field of decimal digits, padded with blanks on the right.
std::optional<qint64> arNumber(const QByteArray& field)
{
    // "4" followed by blanks gives 4; a leading blank, a blank between digits or a field of blanks
    // only is refused.
    qsizetype digits = 0;
    while (digits < field.size() && field.at(digits) >= '0' && field.at(digits) <= '9')
        ++digits;
    // Ten digits are the width of the size field, and such a number fits easily into 64 bits.
    if (digits == 0 || digits > 10)
        return std::nullopt;
    for (qsizetype i = digits; i < field.size(); ++i) {
        if (field.at(i) != ' ')
            return std::nullopt;
    }
    return field.left(digits).toLongLong();
}

} // namespace

// Strict: any header that a package reader might take differently is refused rather than guessed
// at.
std::optional<QList<Member>> PackageSignature::readMembers(QFile& package, QString* problem)
{
    if (package.read(ArMagicSize) != QByteArrayLiteral("!<arch>\n")) {
        *problem = QStringLiteral("the package is not an ar archive");
        return std::nullopt;
    }
    // position stays at the start of the next header. A first member of 4 bytes has its header at
    // 8 and its content at 68, so the next header is at 72.
    const qint64 end = package.size();
    qint64 position = ArMagicSize;
    QList<Member> members;
    while (position < end) {
        // Reached only while bytes remain, so anything after the fourth member is refused, even a
        // few stray bytes.
        if (members.size() == 4) {
            *problem = QStringLiteral("the package has members after its origin signature");
            return std::nullopt;
        }
        const QByteArray header = package.read(ArHeaderSize);
        // The size sits at offset 48 of the header and the two closing bytes at 58; a short read
        // yields no size and counts as malformed.
        const std::optional<qint64> size = header.size() == ArHeaderSize ? arNumber(header.mid(48, 10)) : std::nullopt;
        if (!size || header.mid(58, 2) != QByteArrayLiteral("`\n")) {
            *problem = QStringLiteral("the package has a malformed member header");
            return std::nullopt;
        }
        QByteArray name = header.left(16);
        while (name.endsWith(' '))
            name.chop(1);
        // Some ar writers end a name with a slash. Just one is dropped, so the names compared
        // below are the bare ones.
        if (name.endsWith('/'))
            name.chop(1);
        // Members start at even offsets: a size of 5 takes up 6 bytes, while 4 stays 4. The stored
        // size remains the unpadded one, because the padding is not signed.
        const qint64 padded = *size + (*size & 1);
        // Compared by subtraction against the bytes left after this header, so no member can reach
        // past the end of the file.
        if (padded > end - position - ArHeaderSize) {
            *problem = QStringLiteral("the package is truncated");
            return std::nullopt;
        }
        members.append({name, position + ArHeaderSize, *size});
        position += ArHeaderSize + padded;
        if (!package.seek(position)) {
            *problem = QStringLiteral("the package cannot be read");
            return std::nullopt;
        }
    }
    static const QRegularExpression control(QRegularExpression::anchoredPattern(QStringLiteral("control\\.tar(\\.(gz|xz|zst))?")));
    static const QRegularExpression data(QRegularExpression::anchoredPattern(QStringLiteral("data\\.tar(\\.(gz|xz|zst|bz2|lzma))?")));
    // The count comes first because at() needs the element to exist. The order is fixed as well:
    // the three contents are later streamed in exactly this sequence.
    if (members.size() < 3 || members.at(0).name != "debian-binary"
        || !control.match(QString::fromLatin1(members.at(1).name)).hasMatch()
        || !data.match(QString::fromLatin1(members.at(2).name)).hasMatch()) {
        *problem = QStringLiteral("the package's members are not debian-binary, control.tar and data.tar");
        return std::nullopt;
    }
    if (members.size() == 3) {
        *problem = QStringLiteral("the package carries no origin signature");
        return std::nullopt;
    }
    // Four members are certain by now. The size limit bounds what verify reads into memory for the
    // signature.
    if (members.at(3).name != SignatureMember || members.at(3).size > MaximumSignatureBytes) {
        *problem = QStringLiteral("the package's fourth member is not an origin signature");
        return std::nullopt;
    }
    return members;
}

namespace {

// gpgv's complaint as one log line: it may quote the signer's user id, which is anyone's text.
QString oneLine(const QString& text)
{
    QString line;
    // The lines "a" and "b" become "a | b", and a tab becomes "?".
    for (const QChar c : text.trimmed())
        line += c == QLatin1Char('\n') ? QStringLiteral(" | ") : (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QStringLiteral("?") : QString(c);
    return line.isEmpty() ? QStringLiteral("no reason given") : line;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // The flush brings a write error out here instead of in the destructor, where it would go
    // unnoticed, and gpgv opens the file by path afterwards.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// Feeds the signed members to gpgv's standard input, a chunk at a time.
bool streamSignedData(QFile& package, const QList<Member>& members, QProcess& verifier, const QDeadlineTimer& deadline)
{
    // Only the contents of the first three members are signed, joined without headers or padding;
    // the signature itself is left out.
    for (int index = 0; index < 3; ++index) {
        const Member& member = members.at(index);
        if (!package.seek(member.offset))
            return false;
        for (qint64 left = member.size; left > 0;) {
            const QByteArray chunk = package.read(qMin(left, ChunkBytes));
            // An empty chunk means that the file ended early or failed, as left is still above
            // zero.
            if (chunk.isEmpty() || verifier.write(chunk) != chunk.size())
                return false;
            left -= chunk.size();
            // write only queues the bytes. Draining the queue before the next read keeps about one
            // chunk in memory, however large the package is.
            while (verifier.bytesToWrite() > 0) {
                if (verifier.state() != QProcess::Running || deadline.hasExpired()
                    || !verifier.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
                    return false;
            }
        }
    }
    return true;
}

} // namespace

QString PackageSignature::defaultKeyring()
{
    return QStringLiteral(KAVRO_UPDATE_KEYRING);
}

bool PackageSignature::verify(const QString& packagePath, const QString& keyringPath, QString* problem)
{
    const std::optional<QByteArray> keyring = readTrustedKeyring(keyringPath, problem);
    if (!keyring)
        return false;
    // This one open file supplies the member list, the signature and the signed data, so replacing
    // the path meanwhile cannot mix two packages.
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("the package cannot be opened: ") + package.errorString();
        return false;
    }
    const std::optional<QList<Member>> members = readMembers(package, problem);
    if (!members)
        return false;
    const Member& signatureMember = members->at(3);
    QByteArray signature;
    if (package.seek(signatureMember.offset))
        signature = package.read(signatureMember.size);
    // A failed seek leaves signature empty and a short read leaves it too small; an empty
    // signature member passes here and is left to gpgv.
    if (signature.size() != signatureMember.size) {
        *problem = QStringLiteral("the package's origin signature cannot be read");
        return false;
    }

    // A home of its own for every check: no configuration, key or agent of anyone else's is used.
    QTemporaryDir home(QFileInfo(packagePath).absoluteDir().filePath(QStringLiteral("verify-XXXXXX")));
    // Both files vanish with home, whose destructor removes the folder on every return.
    const QString keyringCopy = home.filePath(QStringLiteral("trusted.gpg"));
    const QString signatureFile = home.filePath(QStringLiteral("origin.sig"));
    if (!home.isValid() || !writeFile(keyringCopy, *keyring) || !writeFile(signatureFile, signature)) {
        *problem = QStringLiteral("no private folder for the signature check beside the package");
        return false;
    }

    // Declared after home and so destroyed before it: a process still running is ended before its
    // folder is removed.
    QProcess verifier;
    // The child gets this environment alone, so no GnuPG setting of the calling process reaches
    // it, and its messages are in untranslated form.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    verifier.setProcessEnvironment(environment);
    verifier.start(QLatin1String(Verifier), {QStringLiteral("--homedir"), home.path(), QStringLiteral("--keyring"),
                                             keyringCopy, QStringLiteral("--status-fd"), QStringLiteral("1"),
                                             QStringLiteral("--"), signatureFile, QStringLiteral("-")});
    // One deadline spans start, streaming and the final wait, so a slow stream leaves less time
    // for the end.
    const QDeadlineTimer deadline(VerifyTimeoutMs);
    if (!verifier.waitForStarted(VerifyTimeoutMs)) {
        *problem = QStringLiteral("%1 cannot be started: %2").arg(QLatin1String(Verifier), verifier.errorString());
        return false;
    }
    // A failed stream is not returned at once: gpgv may have quit early, and its own message makes
    // the better reason.
    const bool streamed = streamSignedData(package, *members, verifier, deadline);
    // gpgv reads the data up to end of file, so without this it would wait for more until the
    // deadline.
    verifier.closeWriteChannel();
    // At least one millisecond is allowed even after the deadline, enough to collect a process
    // that has already ended.
    if (!verifier.waitForFinished(int(qMax<qint64>(1, deadline.remainingTime())))) {
        verifier.kill();
        verifier.waitForFinished(1000);
        *problem = QStringLiteral("the signature check did not end in time");
        return false;
    }
    const QString status = QString::fromUtf8(verifier.readAllStandardOutput());
    const QString errors = oneLine(QString::fromUtf8(verifier.readAllStandardError()));
    // streamed is required in its own right, so an exit code of 0 never stands for a package that
    // was only partly fed.
    const bool accepted = streamed && verifier.exitStatus() == QProcess::NormalExit && verifier.exitCode() == 0
        && statusAccepts(status);
    if (!accepted) {
        *problem = QStringLiteral("gpgv refused the origin signature (exit code %1): %2")
                       .arg(verifier.exitCode())
                       .arg(errors);
        return false;
    }
    return true;
}

// One refusal outweighs any good signature: GOODSIG and VALIDSIG for one signer with ERRSIG for
// another gives false, and so does an empty status.
bool PackageSignature::statusAccepts(const QString& status)
{
    // The anchor at the line start and the closing blank match whole keywords only, so the same
    // word quoted later in a line, such as in a user id, does not count.
    static const QRegularExpression refusal(QStringLiteral("^\\[GNUPG:\\] (BADSIG|ERRSIG|EXPSIG|EXPKEYSIG|REVKEYSIG) "),
                                            QRegularExpression::MultilineOption);
    static const QRegularExpression good(QStringLiteral("^\\[GNUPG:\\] GOODSIG "), QRegularExpression::MultilineOption);
    static const QRegularExpression valid(QStringLiteral("^\\[GNUPG:\\] VALIDSIG "), QRegularExpression::MultilineOption);
    return good.match(status).hasMatch() && valid.match(status).hasMatch() && !refusal.match(status).hasMatch();
}
