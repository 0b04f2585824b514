#pragma once

#include <optional>
#include <string>

namespace tools {

// The whole content of a file; nullopt when it cannot be read (absent counts as unreadable).
std::optional<std::string> readFileText(const std::string& path);

// Replaces a file by writing a temporary file beside it, flushing it to disk and renaming it over
// the old one, so that readers see either the old or the new content. The file gets the mode.
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned int mode);

// Rewrites a file through its existing inode (truncate, write, flush). For files that may be a
// bind mount or a symbolic link, which a rename would break or replace.
bool rewriteFileInPlace(const std::string& path, const std::string& content);

// Creates a directory and its missing parents with the mode.
bool makeDirectories(const std::string& path, unsigned int mode);

} // namespace tools
