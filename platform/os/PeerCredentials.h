#pragma once

#include <sys/types.h>

namespace platform {

// getpeereid on Linux: the effective ids of a connected local socket's peer (SO_PEERCRED).
// Returns 0, or -1 with errno set.
int getPeerEid(int socketDescriptor, uid_t* euid, gid_t* egid);

} // namespace platform
