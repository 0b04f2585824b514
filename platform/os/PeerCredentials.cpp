/*
 * Reads the kernel's credentials of a local socket's peer and writes the ids out only when the
 * lookup succeeded.
 */
#include "PeerCredentials.h"

#include <sys/socket.h>

namespace platform {

int getPeerEid(int socketDescriptor, uid_t* euid, gid_t* egid)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    *euid = credentials.uid;
    *egid = credentials.gid;
    return 0;
}

} // namespace platform
