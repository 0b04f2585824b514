// libFuzzer target: the networksetup stand-in's state file as it is read back at start, perhaps
// damaged. A state it takes must be one the stand-in could have written itself: servers are
// addresses, lines saved from the resolver file are nameserver lines and exist only while
// saved, manual servers only once the resolver's own lines are saved (or they would be lost),
// and the state must write back to a text that reads as the same state.
#include "AddressText.h"
#include "NetworkServices.h"
#include "NetworksetupState.h"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    tools::NetworksetupState state;
    if (!tools::parseNetworksetupState(text, state))
        return 0;

    for (const auto& [service, servers] : state.manual) {
        require(platform::isValidInterfaceName(service));
        require(!servers.empty());
        for (const std::string& server : servers)
            require(tools::isIPAddress(server));
    }
    for (const std::string& line : state.originalLines)
        require(tools::isNameserverLine(line) && line.find('\n') == std::string::npos);
    require(state.resolverSaved || state.originalLines.empty());
    require(state.resolverSaved || state.manual.empty());

    const std::string written = tools::renderNetworksetupState(state);
    tools::NetworksetupState again;
    require(tools::parseNetworksetupState(written, again));
    require(again == state);
    return 0;
}
