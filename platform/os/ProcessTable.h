#pragma once

#include <string_view>

namespace platform {

// True when some running process's command name (/proc/<pid>/comm, at most 15 characters on
// Linux) equals the name exactly. Throws std::system_error when /proc cannot be listed.
bool processWithCommandNameExists(std::string_view name);

} // namespace platform
