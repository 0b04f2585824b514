// Stand-in for the macOS "route" program, limited to the two forms the agent runs:
//   route -nq add|delete -host ADDRESS GATEWAY
//   route -nq add|delete -net ADDRESS/PREFIX -interface INTERFACE
// Each becomes the one rtnetlink request "ip -4 route add|del" would send, in this process
// (platform::applyRouteChanges, which the service uses for a tunnel's networks too). Outcomes
// read as ip's: exit 2 with "RTNETLINK answers: <reason>", exit 1 with 'Cannot find device
// "<name>"'.
#include "AddressText.h"
#include "NetworkServices.h"
#include "RouteTable.h"

#include <net/if.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int UsageError = 64;
constexpr int DeviceError = 1;   // ip's status for an unknown device
constexpr int NetlinkError = 2;  // ip's status for a refused request

int refused(int error)
{
    std::fprintf(stderr, "RTNETLINK answers: %s\n", std::strerror(error));
    return NetlinkError;
}

// Adds or deletes the IPv4 route to destination/prefix in the main table, through gateway (host
// byte order, 0 for none) or out of the interface (0 for none), and waits for the kernel's answer.
int changeRoute(bool add, std::uint32_t destination, int prefix, std::uint32_t gateway, unsigned int interfaceIndex)
{
    std::vector<platform::RouteChange> changes{{add, destination, prefix, gateway, interfaceIndex, 0}};
    platform::applyRouteChanges(changes);
    return changes.front().error == 0 ? 0 : refused(changes.front().error);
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
