// Stand-in for the macOS "ifconfig" program in its one form the agent runs, "ifconfig INTERFACE":
// prints the interface in the macOS layout, including the "status:" line the agent reads
// ("active" while the link has carrier). Exits 1 for an unknown interface.
#include "AddressText.h"
#include "NetworkServices.h"

#include <arpa/inet.h>
#include <cstdio>
#include <net/if.h>
#include <string>

namespace {

struct FlagName {
    unsigned int flag;
    const char* name;
};

constexpr FlagName FlagNames[] = {
    {IFF_UP, "UP"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"}, {IFF_ALLMULTI, "ALLMULTI"}, {IFF_MULTICAST, "MULTICAST"},
};

std::string flagList(unsigned int flags)
{
    std::string list;
    for (const FlagName& entry : FlagNames) {
        if (!(flags & entry.flag))
            continue;
        if (!list.empty())
            list += ',';
        list += entry.name;
    }
    return list;
}

std::string dotted(unsigned int networkOrder)
{
    return tools::formatIPv4(ntohl(networkOrder));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ifconfig INTERFACE\n");
        return 64;
    }
    const std::string name = argv[1];
    const platform::InterfaceState state = platform::readInterfaceState(name);
    if (!state.exists) {
        std::fprintf(stderr, "ifconfig: interface %s does not exist\n", name.c_str());
        return 1;
    }
    std::printf("%s: flags=%x<%s> mtu %d\n", name.c_str(), state.flags, flagList(state.flags).c_str(), state.mtu);
    if (state.hasIPv4) {
        const bool pointToPoint = state.flags & IFF_POINTOPOINT;
        std::printf("\tinet %s%s%s netmask 0x%08x", dotted(state.address).c_str(),
                    pointToPoint ? " --> " : "", pointToPoint ? dotted(state.peer).c_str() : "",
                    ntohl(state.netmask));
        if (!pointToPoint && (state.flags & IFF_BROADCAST) && state.peer != 0)
            std::printf(" broadcast %s", dotted(state.peer).c_str());
        std::printf("\n");
    }
    std::printf("\tstatus: %s\n", (state.flags & IFF_RUNNING) ? "active" : "inactive");
    return 0;
}
