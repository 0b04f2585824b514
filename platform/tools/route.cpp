// Stand-in for the macOS "route" program, limited to the two forms the agent runs:
//   route -nq add|delete -host ADDRESS GATEWAY
//   route -nq add|delete -net ADDRESS/PREFIX -interface INTERFACE
// Each becomes the one rtnetlink request "ip -4 route add|del" would send, in this process: a
// tunnel adds its routes while the user waits, and a second program per route costs as much as
// the route itself on a busy machine. Outcomes read as ip's: exit 2 with "RTNETLINK answers:
// <reason>", exit 1 with 'Cannot find device "<name>"'.
#include "AddressText.h"
#include "NetworkServices.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int UsageError = 64;
constexpr int DeviceError = 1;   // ip's status for an unknown device
constexpr int NetlinkError = 2;  // ip's status for a refused request

struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

void addAttribute(RouteRequest& request, unsigned short type, const void* data, std::size_t size)
{
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

int refused(int error)
{
    std::fprintf(stderr, "RTNETLINK answers: %s\n", std::strerror(error));
    return NetlinkError;
}

// Adds or deletes the IPv4 route to destination/prefix in the main table, through gateway (host
// byte order, 0 for none) or out of the interface (0 for none), and waits for the kernel's answer.
int changeRoute(bool add, std::uint32_t destination, int prefix, std::uint32_t gateway, unsigned int interfaceIndex)
{
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = static_cast<unsigned char>(prefix);
    request.route.rtm_table = RT_TABLE_MAIN;
    // As ip: a deletion matches any scope and protocol; an added route without a gateway is on-link.
    request.route.rtm_protocol = add ? RTPROT_BOOT : RTPROT_UNSPEC;
    request.route.rtm_scope = !add ? RT_SCOPE_NOWHERE : gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    request.route.rtm_type = add ? RTN_UNICAST : RTN_UNSPEC;
    const std::uint32_t destinationBytes = htonl(destination);
    addAttribute(request, RTA_DST, &destinationBytes, sizeof destinationBytes);
    if (gateway) {
        const std::uint32_t gatewayBytes = htonl(gateway);
        addAttribute(request, RTA_GATEWAY, &gatewayBytes, sizeof gatewayBytes);
    }
    if (interfaceIndex) {
        const std::uint32_t index = interfaceIndex;
        addAttribute(request, RTA_OIF, &index, sizeof index);
    }

    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket < 0)
        return refused(errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int error = errno;
        ::close(socket);
        return refused(error);
    }
    alignas(nlmsghdr) char answer[4096];
    for (;;) {
        const ssize_t size = ::recv(socket, answer, sizeof answer, 0);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0) {
            const int error = errno;
            ::close(socket);
            return refused(error);
        }
        int length = static_cast<int>(size);
        for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
            ::close(socket);
            return error == 0 ? 0 : refused(error);
        }
    }
}

int usage(const char* problem, const std::string& detail = {})
{
    std::fprintf(stderr, "route: %s%s%s\n", problem, detail.empty() ? "" : ": ", detail.c_str());
    std::fprintf(stderr,
        "usage: route -nq add|delete -host ADDRESS GATEWAY\n"
        "       route -nq add|delete -net ADDRESS/PREFIX -interface INTERFACE\n");
    return UsageError;
}

int hostRoute(const std::string& ipVerb, const std::string& hostText, const std::string& gatewayText)
{
    const auto host = tools::parseIPv4(hostText);
    if (!host)
        return usage("bad host address", hostText);
    const auto gateway = tools::parseIPv4(gatewayText);
    if (!gateway)
        return usage("bad gateway address", gatewayText);
    return changeRoute(ipVerb == "add", *host, 32, *gateway, 0);
}

int networkRoute(const std::string& ipVerb, const std::string& networkText, const std::string& interfaceName)
{
    const auto slash = networkText.find('/');
    if (slash == std::string::npos)
        return usage("network needs a prefix length", networkText);
    const auto address = tools::parseIPv4(networkText.substr(0, slash));
    const auto prefix = tools::parsePrefixLength(networkText.substr(slash + 1));
    if (!address || !prefix)
        return usage("bad network", networkText);
    if (!platform::isValidInterfaceName(interfaceName))
        return usage("bad interface name", interfaceName);
    const unsigned int index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        std::fprintf(stderr, "Cannot find device \"%s\"\n", interfaceName.c_str());
        return DeviceError;
    }
    // The kernel refuses a network with host bits set; the route is meant for the network itself.
    return changeRoute(ipVerb == "add", tools::networkOf(*address, *prefix), *prefix, 0, index);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 5 && arguments.size() != 6)
        return usage("wrong number of arguments");
    if (arguments[0] != "-nq")
        return usage("expected -nq", arguments[0]);

    std::string ipVerb;
    if (arguments[1] == "add")
        ipVerb = "add";
    else if (arguments[1] == "delete")
        ipVerb = "del";
    else
        return usage("unknown command", arguments[1]);

    if (arguments.size() == 5 && arguments[2] == "-host")
        return hostRoute(ipVerb, arguments[3], arguments[4]);
    if (arguments.size() == 6 && arguments[2] == "-net" && arguments[4] == "-interface")
        return networkRoute(ipVerb, arguments[3], arguments[5]);
    return usage("unsupported route form");
}
