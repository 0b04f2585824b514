#include "StandInToolsFolder.h"

#include "ExecutablePath.h"
#include "OsSpecific.h"
#include "ProcessExecutor.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

const char* const ToolNames[] = {"route", "networksetup", "ifconfig", "pkgutil", "installer", "open"};

QString shown(const std::filesystem::path& path)
{
    return QFile::decodeName(path.c_str());
}

// Empty when nobody but the trusted owners can change the entry.
QString unsafeBecause(const std::filesystem::path& path, const struct stat& info, uid_t executableOwner)
{
    if (info.st_uid != 0 && info.st_uid != executableOwner)
        return shown(path) + QStringLiteral(" is owned by user %1").arg(info.st_uid);
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return shown(path) + QStringLiteral(" is writable by group or others");
    return {};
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
    const uid_t executableOwner = info.st_uid;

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
        if (const QString reason = unsafeBecause(part, info, executableOwner); !reason.isEmpty())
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
        if (const QString reason = unsafeBecause(tool, info, executableOwner); !reason.isEmpty())
            return refuse(reason);
    }
    return shown(folder);
}

QString folderOfThisProgram()
{
    static const QString folder = [] {
        QString refusal;
        const QString found = folderFor(platform::currentExecutablePath(), &refusal);
        if (found.isEmpty())
            qCCritical(kavroCommon).noquote() << "The stand-in tools are not used:" << refusal;
        return found;
    }();
    return folder;
}

} // namespace stand_in_tools
