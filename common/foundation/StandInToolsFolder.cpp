#include "StandInToolsFolder.h"

#include "ExecutablePath.h"
#include "OsSpecific.h"
#include "ProcessExecutor.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

const char* const ToolNames[] = {"route", "networksetup", "ifconfig", "pkgutil", "installer", "open"};

QString shown(const std::filesystem::path& path)
{
    return QFile::decodeName(path.c_str());
}

// Who may own what leads to the stand-ins: root, and whoever can already replace the program
// itself (the owner of the executable and of each folder above it), since trusting their
// stand-ins gives them nothing more.
std::vector<uid_t> trustedOwners(const std::filesystem::path& executable, uid_t executableOwner)
{
    std::vector<uid_t> owners{0, executableOwner};
    struct stat info {};
    for (std::filesystem::path part = executable.parent_path(); !part.empty(); part = part.parent_path()) {
        if (::lstat(part.c_str(), &info) == 0)
            owners.push_back(info.st_uid);
        if (part == part.root_path())
            break;
    }
    return owners;
}

// Empty when nobody but the trusted owners can change the entry. A folder others may write to
// is still sound when its sticky bit keeps them from renaming what they do not own (/tmp), as
// long as it is not the stand-ins' own folder, where they could add a missing one.
QString unsafeBecause(const std::filesystem::path& path, const struct stat& info, const std::vector<uid_t>& owners,
                      bool stickyWillDo = false)
{
    if (std::find(owners.begin(), owners.end(), info.st_uid) == owners.end())
        return shown(path) + QStringLiteral(" is owned by user %1").arg(info.st_uid);
    const bool sticky = stickyWillDo && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
        return shown(path) + QStringLiteral(" is writable by group or others");
    return {};
}

QString& refusalStorage()
{
    static QString refusal;
    return refusal;
}

} // namespace

namespace stand_in_tools {

QString folderFor(const std::filesystem::path& executable, QString* refusal)
{
    const auto refuse = [refusal](const QString& reason) {
        if (refusal)
            *refusal = reason;
        return QString();
    };
    struct stat info {};
    if (executable.empty() || ::stat(executable.c_str(), &info) != 0)
        return refuse(QStringLiteral("the program's own path is unknown"));
    const std::vector<uid_t> owners = trustedOwners(executable, info.st_uid);

    std::error_code error;
    const std::filesystem::path folder
        = std::filesystem::canonical(executable.parent_path() / ".." / "libexec" / "kavro", error);
    if (error)
        return refuse(shown(executable.parent_path() / ".." / "libexec" / "kavro") + QStringLiteral(": ")
                      + QString::fromStdString(error.message()));

    // The canonical path holds no links, so these are exactly the folders that lead to the tools.
    for (std::filesystem::path part = folder;; part = part.parent_path()) {
        if (::lstat(part.c_str(), &info) != 0)
            return refuse(shown(part) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        // Each folder above is reached through its sticky parent only by its own (checked) owner.
        if (const QString reason = unsafeBecause(part, info, owners, part != folder); !reason.isEmpty())
            return refuse(reason);
        if (part == part.root_path())
            break;
    }
    for (const char* name : ToolNames) {
        const std::filesystem::path tool = folder / name;
        if (::lstat(tool.c_str(), &info) != 0)
            continue; // a missing stand-in fails when it is run, like any missing program
        if (!S_ISREG(info.st_mode))
            return refuse(shown(tool) + QStringLiteral(" is not a plain file"));
        if (const QString reason = unsafeBecause(tool, info, owners); !reason.isEmpty())
            return refuse(reason);
    }
    return shown(folder);
}

QString folderOfThisProgram()
{
    static const QString folder = [] {
        QString refusal;
        const QString found = folderFor(platform::currentExecutablePath(), &refusal);
        if (found.isEmpty()) {
            refusalStorage() = QStringLiteral("The stand-in tools are not used: ") + refusal;
            qCCritical(kavroCommon).noquote() << refusalStorage();
        }
        return found;
    }();
    return folder;
}

QString refusalOfThisProgram()
{
    folderOfThisProgram();
    return refusalStorage();
}

} // namespace stand_in_tools
