#pragma once

#include <QLoggingCategory>
#include <filesystem>
#include <string>

// Category of os_specific; the tunnels' worker-thread stop logs under it too.
Q_DECLARE_LOGGING_CATEGORY(kavroCommon)

namespace os_specific {

// True when a running process's command name equals the name exactly.
bool isProcessExist(const std::string& name);

// True when the peer of a connected local socket runs with effective uid 0 or gid 0.
// Throws std::system_error when the peer's credentials cannot be read.
bool socketPeerRunsAsAdminGroup(int socketDescriptor);

// Opens an http or https URL with the desktop's handler in a detached child; returns at once.
void openWelcomeUrl(const std::string& url);

// The client program "KavroClient" beside the running executable.
std::filesystem::path getPathToExec();

} // namespace os_specific
