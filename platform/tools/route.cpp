// Stand-in for the macOS "route" program, limited to the two forms the agent runs:
//   route -nq add|delete -host ADDRESS GATEWAY
//   route -nq add|delete -net ADDRESS/PREFIX -interface INTERFACE
// Each becomes one "ip -4 route" command; its exit status and error output pass through.
#include "AddressText.h"
#include "NetworkServices.h"
#include "SystemProgram.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int UsageError = 64;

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
    return tools::runSystemProgram("ip", {"-4", "route", ipVerb, tools::formatIPv4(*host) + "/32",
                                          "via", tools::formatIPv4(*gateway)});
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
    // ip refuses a network with host bits set; the route is meant for the network itself.
    const std::string network = tools::formatIPv4(tools::networkOf(*address, *prefix)) + "/" + std::to_string(*prefix);
    return tools::runSystemProgram("ip", {"-4", "route", ipVerb, network, "dev", interfaceName});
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
