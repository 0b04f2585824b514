#pragma once

#include <QString>

#include <filesystem>

// Where a program finds the stand-ins for the macOS tools: "../libexec/kavro" beside the folder
// of its own executable, as the package installs them (/usr/sbin, /usr/bin -> /usr/libexec/kavro)
// and as the build tree lays them out (bin/ -> libexec/kavro). The folder is trusted only when
// nobody but root or the executable's owner can change what it holds: it, every folder above it
// and each stand-in in it must be owned by one of them and writable by neither group nor others,
// and each stand-in must be a plain file. Whoever owns the executable can change the program
// itself, so trusting their stand-ins gives them nothing more.
namespace stand_in_tools {

// The folder's canonical path, or an empty string with the reason in *refusal.
QString folderFor(const std::filesystem::path& executable, QString* refusal);

// folderFor() of the running program, worked out once; empty when refused (logged once).
QString folderOfThisProgram();

} // namespace stand_in_tools
