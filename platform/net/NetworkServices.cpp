/*
 * Answers questions about network interfaces through ioctls on a short-lived IPv4 datagram socket.
 * listNetworkServices walks the kernel's list of names and indexes and filters it by flags and
 * hardware type, while readInterfaceState gathers one interface's values; both send their requests
 * through interfaceIoctl. Failures show as an empty list, a skipped interface or default fields
 * rather than as an error.
 */
#include "NetworkServices.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

class InetSocket {
public:
    InetSocket() : descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~InetSocket()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    InetSocket(const InetSocket&) = delete;
    InetSocket& operator=(const InetSocket&) = delete;
    int descriptor;
};

// Zeroing first and copying at most 15 characters leaves the name terminated. Each call wipes the
// request, so an answer must be copied out before the next one.
bool interfaceIoctl(int socket, unsigned long command, const std::string& name, ifreq& request)
{
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ::ioctl(socket, command, &request) == 0;
}

unsigned int inetAddressOf(const sockaddr& address)
{
    sockaddr_in inet{};
    // Copied rather than cast, which avoids reading a sockaddr through another type; the result
    // stays in network byte order.
    std::memcpy(&inet, &address, sizeof(inet));
    return inet.sin_addr.s_addr;
}

} // namespace

bool isValidInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (const char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

std::vector<NetworkService> listNetworkServices()
{
    std::vector<NetworkService> services;
    InetSocket socket;
    if (socket.descriptor < 0)
        return services;
    struct if_nameindex* interfaces = ::if_nameindex();
    if (!interfaces)
        return services;
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        const std::string name = entry->if_name;
        ifreq request;
        // An interface can vanish between the listing and this query; it is then left out.
        if (!interfaceIoctl(socket.descriptor, SIOCGIFFLAGS, name, request))
            continue;
        // ifr_flags is a signed short: without the cast, 0x8000 would widen to 0xFFFF8000.
        const unsigned int flags = static_cast<unsigned short>(request.ifr_flags);
        if (flags & IFF_LOOPBACK)
            continue;
        if (!interfaceIoctl(socket.descriptor, SIOCGIFHWADDR, name, request))
            continue;
        const auto hardware = request.ifr_hwaddr.sa_family;
        if (hardware == ARPHRD_NONE || hardware == ARPHRD_LOOPBACK)
            continue;
        services.push_back({std::to_string(entry->if_index), name, name, (flags & IFF_UP) != 0});
    }
    ::if_freenameindex(interfaces);
    return services;
}

InterfaceState readInterfaceState(const std::string& name)
{
    InterfaceState state;
    // Checked first because interfaceIoctl would cut a longer name to 15 characters and could then
    // query another interface.
    if (!isValidInterfaceName(name))
        return state;
    InetSocket socket;
    ifreq request;
    if (socket.descriptor < 0 || !interfaceIoctl(socket.descriptor, SIOCGIFFLAGS, name, request))
        return state;
    state.exists = true;
    state.flags = static_cast<unsigned short>(request.ifr_flags);
    if (interfaceIoctl(socket.descriptor, SIOCGIFMTU, name, request))
        state.mtu = request.ifr_mtu;
    if (interfaceIoctl(socket.descriptor, SIOCGIFADDR, name, request)) {
        state.hasIPv4 = true;
        state.address = inetAddressOf(request.ifr_addr);
        if (interfaceIoctl(socket.descriptor, SIOCGIFNETMASK, name, request))
            state.netmask = inetAddressOf(request.ifr_netmask);
        const unsigned long peerCommand = (state.flags & IFF_POINTOPOINT) ? SIOCGIFDSTADDR : SIOCGIFBRDADDR;
        // Both kinds of address share one union in ifreq, so ifr_broadaddr also reads the
        // point-to-point destination.
        if (interfaceIoctl(socket.descriptor, peerCommand, name, request))
            state.peer = inetAddressOf(request.ifr_broadaddr);
    }
    return state;
}

} // namespace platform
