#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// One IPv4 route of the main table to add or delete, and the kernel's answer to it.
struct RouteChange {
    bool add = true;
    std::uint32_t destination = 0;   // host byte order, host bits already cleared
    int prefixLength = 32;
    std::uint32_t gateway = 0;       // host byte order; 0 for a route straight out of the interface
    unsigned int interfaceIndex = 0; // 0 for none
    int error = 0;                   // errno value the kernel (or the socket) answered; 0 done
};

// Sends each change as the rtnetlink request "ip -4 route add|del" would send (added: protocol
// boot, scope link without a gateway, create exclusively; deleted: any scope and protocol) over
// one socket, in order, and fills in each answer. Many changes cost one system call each instead
// of one program each. Returns false when the socket itself failed (the errors say so).
bool applyRouteChanges(std::vector<RouteChange>& changes);

} // namespace platform
