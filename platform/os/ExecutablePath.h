#pragma once

#include <filesystem>

namespace platform {

// proc_pidpath of the running process on Linux (/proc/self/exe).
// Returns an empty path with errno set on failure.
std::filesystem::path currentExecutablePath();

} // namespace platform
