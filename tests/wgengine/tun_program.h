#pragma once

// What the engine's helper programs share, the interop test's tun bridge and the bench's
// responder: their error exit and their tun device.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tunprogram {

// Ends the program with what failed and the system's reason.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
    std::_Exit(1);
}

// The tun device of that name without packet information, with extraFlags (IFF_VNET_HDR) added.
inline int openTun(const std::string &name, short extraFlags = 0)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail("open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = short(IFF_TUN | IFF_NO_PI | extraFlags);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0)
        fail("TUNSETIFF");
    return fd;
}

} // namespace tunprogram
