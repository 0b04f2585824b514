#pragma once

#include <string>
#include <vector>

namespace platform {

// A network service as the DNS configuration sees it. On Linux every interface is one service:
// its name and its device name are the interface name.
struct NetworkService {
    std::string serviceId;      // the interface index in decimal
    std::string name;
    std::string bsdName;
    bool enabled = false;       // the interface is administratively up
};

// The interfaces of the current network namespace in index order, without loopback and without
// devices that carry no link-layer header (tun and WireGuard interfaces).
std::vector<NetworkService> listNetworkServices();

// Link state of one interface, read through the interface ioctls.
struct InterfaceState {
    bool exists = false;
    unsigned int flags = 0;     // IFF_* flags
    int mtu = 0;
    bool hasIPv4 = false;
    unsigned int address = 0;   // network byte order
    unsigned int netmask = 0;   // network byte order
    unsigned int peer = 0;      // destination (point-to-point) or broadcast, network byte order
};
InterfaceState readInterfaceState(const std::string& name);

// A text that the kernel could accept as an interface name (1 to 15 bytes, no '/', ':' or blank).
bool isValidInterfaceName(const std::string& name);

} // namespace platform
