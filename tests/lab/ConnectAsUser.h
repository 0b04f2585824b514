#pragma once

#include <QByteArray>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

// Forks a child that drops to the given user and group ids (no supplementary groups), connects
// to the local stream socket at path and ends with body(descriptor) as its exit status
// (3: the ids could not be set, 4: the connection failed). Needs root. The child only makes
// system calls, as is safe after fork in a threaded program. Returns the child's pid.
template <typename Body>
pid_t connectAsUser(const QByteArray& path, uid_t uid, gid_t gid, Body body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || size_t(path.size()) >= sizeof(address.sun_path))
        _exit(4);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        _exit(4);
    _exit(body(fd));
}
