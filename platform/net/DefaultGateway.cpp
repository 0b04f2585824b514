/*
 * Asks the Linux kernel over a netlink socket for its IPv4 routes and picks the default gateway
 * with the lowest metric in the main table. One dump request goes out, then replies are read until
 * the end-of-dump message, while a single running best candidate is carried across all reads. The
 * answer is given only at that end message, since a better route may still arrive before it. Each
 * failing stage returns its own lookup status, and the socket closes on every return path.
 */
#include "DefaultGateway.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

class NetlinkSocket {
public:
    NetlinkSocket() : descriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused.
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int descriptor;
};

struct RouteDumpRequest {
    nlmsghdr header;
    rtmsg route;
};

constexpr std::uint32_t QuerySequence = 1;

struct Candidate {
    bool present = false;
    std::uint32_t metric = 0;
    std::uint32_t gateway = 0;      // network byte order
    unsigned int interfaceIndex = 0;
};

// Reads one RTM_NEWROUTE; keeps it when it is a better default route through a gateway.
void considerRoute(const nlmsghdr* message, Candidate& best)
{
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
        return;
    // The header field holds only 8 bits, so RTA_TABLE, when present, replaces it with the full
    // 32-bit table id.
    std::uint32_t table = route->rtm_table;
    std::uint32_t metric = 0;
    std::uint32_t gateway = 0;
    unsigned int interfaceIndex = 0;
    bool hasGateway = false;
    // Signed because RTA_NEXT subtracts aligned lengths and may go below zero, which RTA_OK must
    // see as the end.
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const auto payload = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
        case RTA_TABLE:
            if (payload >= sizeof(std::uint32_t))
                std::memcpy(&table, RTA_DATA(attribute), sizeof(table));
            break;
        case RTA_PRIORITY:
            if (payload >= sizeof(std::uint32_t))
                std::memcpy(&metric, RTA_DATA(attribute), sizeof(metric));
            break;
        case RTA_GATEWAY:
            if (payload == sizeof(std::uint32_t)) {
                std::memcpy(&gateway, RTA_DATA(attribute), sizeof(gateway));
                hasGateway = true;
            }
            break;
        case RTA_OIF:
            if (payload >= sizeof(std::uint32_t)) {
                std::uint32_t index = 0;
                std::memcpy(&index, RTA_DATA(attribute), sizeof(index));
                interfaceIndex = index;
            }
            break;
        default:
            break;
        }
    }
    // A default route that names only an interface has no RTA_GATEWAY and is dropped here.
    if (table != RT_TABLE_MAIN || !hasGateway || interfaceIndex == 0)
        return;
    // On equal metrics the earlier route stays: with 100, 100, 50 the second is ignored and the
    // third wins. A route without RTA_PRIORITY counts as metric 0 and beats any higher one.
    if (best.present && best.metric <= metric)
        return;
    best = Candidate{true, metric, gateway, interfaceIndex};
}

} // namespace

DefaultGateway queryDefaultGateway()
{
    NetlinkSocket socket;
    if (socket.descriptor < 0)
        return {GatewayLookup::SocketFailed};

    RouteDumpRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = QuerySequence;
    request.route.rtm_family = AF_INET;
    // The kernel may still send routes from other tables, so considerRoute checks the table again.
    request.route.rtm_table = RT_TABLE_MAIN;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.descriptor, &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel))
        != static_cast<ssize_t>(request.header.nlmsg_len))
        return {GatewayLookup::WriteFailed};

    Candidate best;
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t count = ::recv(socket.descriptor, buffer, sizeof(buffer), 0);
        if (count <= 0)
            return {GatewayLookup::ReadFailed};
        int remaining = static_cast<int>(count);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != QuerySequence)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR)
                return {GatewayLookup::NotFound};
            if (message->nlmsg_type == NLMSG_DONE) {
                if (!best.present)
                    return {GatewayLookup::NotFound};
                // The gateway is returned in host byte order, unlike in Candidate.
                return {GatewayLookup::Found, ntohl(best.gateway), best.interfaceIndex};
            }
            if (message->nlmsg_type == RTM_NEWROUTE)
                considerRoute(message, best);
        }
    }
}

} // namespace platform
