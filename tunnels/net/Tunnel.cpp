#include "Tunnel.h"

#include "UtunDevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void throwErrno(const char* text)
{
    throw std::system_error(errno, std::generic_category(), text);
}

// Takes the request by reference: SIOCGIFFLAGS returns the flags through it, and the next
// step must add IFF_UP to those flags, not to zeroes.
bool ifreqIoctl(ifreq& request, unsigned long command, char const* interfaceName)
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return false;
    std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ);
    return ::ioctl(socket.get(), command, &request) == 0;
}

ifreq addressRequest(unsigned int hostOrderAddress)
{
    ifreq request{};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    std::memcpy(&request.ifr_addr, &address, sizeof(address));
    return request;
}

} // namespace

Tunnel::Tunnel(unsigned int clientIPv4)
    : clientAddress(clientIPv4)
{
    FileDescriptor control(platform::openUtunControl());
    if (!control.isValid())
        throwErrno("Unable to create tunnel.");

    const int flags = ::fcntl(control.get(), F_GETFD);
    if (flags < 0 || ::fcntl(control.get(), F_SETFD, flags | FD_CLOEXEC) < 0)
        throwErrno("Unable to set O_CLOEXEC for tunnel.");

    if (!platform::createUtunInterface(control.get()))
        throwErrno("ioctl call failed.");

    char name[IFNAMSIZ] = {};
    if (!platform::utunInterfaceName(control.get(), name))
        throwErrno("get tunnel name failed.");

    interfaceIndex = ::if_nametoindex(name);

    ifreq mtuRequest{};
    mtuRequest.ifr_mtu = Mtu;
    if (!ifreqIoctl(mtuRequest, SIOCSIFMTU, name))
        throwErrno("set MTU failed.");
    ifreq sourceRequest = addressRequest(clientIPv4);
    if (!ifreqIoctl(sourceRequest, SIOCSIFADDR, name))
        throwErrno("Failed to set source IPv4 address.");
    ifreq destinationRequest = addressRequest(clientIPv4);
    if (!ifreqIoctl(destinationRequest, SIOCSIFDSTADDR, name))
        throwErrno("Failed to set destination IPv4 address.");
    ifreq maskRequest = addressRequest(0xFFFFFFFFu);
    if (!ifreqIoctl(maskRequest, SIOCSIFNETMASK, name))
        throwErrno("Failed to set IPv4 mask");

    ifreq flagsRequest{};
    if (!ifreqIoctl(flagsRequest, SIOCGIFFLAGS, name))
        throwErrno("Failed to get interface flags.");
    flagsRequest.ifr_flags |= IFF_UP;
    if (!ifreqIoctl(flagsRequest, SIOCSIFFLAGS, name))
        throwErrno("Failed to turn on interface.");

    descriptor = std::move(control);
}

long Tunnel::readData(unsigned char* buffer, unsigned long size)
{
    const ssize_t count = platform::readUtunPacket(descriptor.get(), buffer, size);
    if (count > 0)
        return count;
    if (count == 0)
        throw std::system_error(errno, std::generic_category(),
                                "The read function returns 0. Unable to read data from the tunnel.");
    if (errno == EINTR || errno == ECONNREFUSED)
        return 0;
    throwErrno("Unable to read data from the tunnel.");
}

void Tunnel::writeData(unsigned char const* data, unsigned long size)
{
    const ssize_t count = platform::writeUtunPacket(descriptor.get(), data, size);
    if (count == static_cast<ssize_t>(size))
        return;
    if (count >= 0)
        throw std::system_error(errno, std::generic_category(), "Unable to write all data to the tunnel.");
    if (errno == EINTR || errno == ECONNREFUSED)
        return;
    throwErrno("Unable to write data to the tunnel.");
}
