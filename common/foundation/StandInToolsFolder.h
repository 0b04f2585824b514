#pragma once

#include <QString>

#include <filesystem>

// Where a program finds the stand-ins for the macOS tools: "../libexec/kavro" beside the folder
// of its own executable, as the package installs them (/usr/sbin, /usr/bin -> /usr/libexec/kavro)
// and as the build tree lays them out (bin/ -> libexec/kavro). The folder is trusted only when
// nobody but those who can already replace the program can change what it holds: it, every
// folder above it and each stand-in in it must be owned by root, by the executable's owner or by
// the owner of a folder above the executable, and writable by neither group nor others (a folder
// above the stand-ins' own may be, if its sticky bit is set, as /tmp's is), and each stand-in must
// be a plain file. Whoever can replace the program gains nothing from its stand-ins; an installed
// program, all of whose folders are root's, trusts only root's files.
namespace stand_in_tools {

// The folder's canonical path, or an empty string with the reason in *refusal.
QString folderFor(const std::filesystem::path& executable, QString* refusal);

// folderFor() of the running program, worked out once; empty when refused (logged once).
QString folderOfThisProgram();

// Why folderOfThisProgram() refused the folder, as a sentence to show; empty when it did not.
QString refusalOfThisProgram();

} // namespace stand_in_tools
