#pragma once

#include <cstdint>

namespace platform {

// Outcome of asking the kernel for the IPv4 default gateway.
enum class GatewayLookup {
    Found,
    SocketFailed,   // the routing socket could not be opened
    WriteFailed,    // the query could not be sent
    ReadFailed,     // no complete answer could be read
    NotFound,       // no default route through a gateway, or the kernel refused the query
};

struct DefaultGateway {
    GatewayLookup result = GatewayLookup::NotFound;
    std::uint32_t address = 0;          // host byte order; 0 unless Found
    unsigned int interfaceIndex = 0;    // the route's output interface
};

// The gateway of the main table's IPv4 default route (rtnetlink); among several default routes
// the one with the lowest metric wins. Only routes with both a gateway and an output interface
// count, so a default route straight through an interface gives NotFound.
DefaultGateway queryDefaultGateway();

} // namespace platform
