// Stand-in for the macOS "networksetup" program in the two forms the agent runs:
//   networksetup -getdnsservers SERVICE
//   networksetup -setdnsservers SERVICE ADDRESS... | Empty
// A service is a network interface (see NetworkServices.h). Linux has one resolver list for the
// whole host, so a service's manual servers become the nameserver lines of /etc/resolv.conf;
// the lines found there before the first change are kept and put back once no service has
// manual servers any more. The manual lists and those original lines live in a state file.
#include "AddressText.h"
#include "FileText.h"
#include "NetworkServices.h"
#include "NetworksetupState.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using tools::NetworksetupState;
using tools::splitLines;
using tools::isNameserverLine;

constexpr char StateDirectory[] = "/var/lib/kavro/networksetup";
constexpr char StateFile[] = "/var/lib/kavro/networksetup/dns-servers";
constexpr char LockFile[] = "/var/lib/kavro/networksetup/lock";
constexpr char ResolverFile[] = "/etc/resolv.conf";
constexpr int UsageError = 64;

// Absent state is an empty state; a state that cannot be read or parsed is an error.
bool loadState(NetworksetupState& state)
{
    if (::access(StateFile, F_OK) != 0)
        return true;
    const auto text = tools::readFileText(StateFile);
    return text && tools::parseNetworksetupState(*text, state);
}

// The resolver text with its nameserver lines replaced by the given lines, which take the place
// of the first nameserver line (or go to the end when there was none).
std::string replaceNameservers(const std::string& resolver, const std::vector<std::string>& nameservers)
{
    std::vector<std::string> result;
    bool placed = false;
    for (const std::string& line : splitLines(resolver)) {
        if (!isNameserverLine(line)) {
            result.push_back(line);
            continue;
        }
        if (!placed)
            result.insert(result.end(), nameservers.begin(), nameservers.end());
        placed = true;
    }
    if (!placed)
        result.insert(result.end(), nameservers.begin(), nameservers.end());
    std::string text;
    for (const std::string& line : result)
        text += line + "\n";
    return text;
}

std::vector<std::string> nameserverLinesOf(const std::string& resolver)
{
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(resolver)) {
        if (isNameserverLine(line))
            lines.push_back(line);
    }
    return lines;
}

bool isKnownService(const std::string& service, const NetworksetupState& state)
{
    if (!platform::isValidInterfaceName(service))
        return false;
    if (state.manual.count(service))
        return true;
    for (const platform::NetworkService& known : platform::listNetworkServices()) {
        if (known.name == service)
            return true;
    }
    return false;
}

int unknownService(const std::string& service)
{
    std::fprintf(stderr, "%s is not a recognized network service.\n", service.c_str());
    return 1;
}

// Loads the state and checks the service against it; 0, or the exit status of the failure.
int loadStateOfKnownService(const std::string& service, NetworksetupState& state)
{
    if (!loadState(state)) {
        std::fprintf(stderr, "networksetup: cannot read %s\n", StateFile);
        return 1;
    }
    if (!isKnownService(service, state))
        return unknownService(service);
    return 0;
}

int getDnsServers(const std::string& service)
{
    NetworksetupState state;
    if (const int failure = loadStateOfKnownService(service, state))
        return failure;
    const auto found = state.manual.find(service);
    if (found == state.manual.end()) {
        std::printf("There aren't any DNS Servers set on %s.\n", service.c_str());
        return 0;
    }
    for (const std::string& server : found->second)
        std::printf("%s\n", server.c_str());
    return 0;
}

// The servers the resolver file should list: the changed service's own when it has some,
// otherwise those of another service that still has manual servers.
const std::vector<std::string>* effectiveServers(const NetworksetupState& state, const std::string& service)
{
    const auto own = state.manual.find(service);
    if (own != state.manual.end())
        return &own->second;
    return state.manual.empty() ? nullptr : &state.manual.begin()->second;
}

int setDnsServers(const std::string& service, const std::vector<std::string>& servers)
{
    const bool clear = servers.size() == 1 && servers.front() == "Empty";
    if (!clear) {
        for (const std::string& server : servers) {
            if (!tools::isIPAddress(server)) {
                std::fprintf(stderr, "%s is not a valid IP address.\n", server.c_str());
                return 1;
            }
        }
    }
    if (!tools::makeDirectories(StateDirectory, 0700)) {
        std::fprintf(stderr, "networksetup: cannot create %s\n", StateDirectory);
        return 1;
    }
    const int lock = ::open(LockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::fprintf(stderr, "networksetup: cannot lock %s\n", LockFile);
        return 1;
    }
    // The lock is released when the process ends.

    NetworksetupState state;
    if (const int failure = loadStateOfKnownService(service, state))
        return failure;
    const NetworksetupState previous = state;
    if (clear)
        state.manual.erase(service);
    else
        state.manual[service] = servers;

    const auto resolver = tools::readFileText(ResolverFile);
    if (!resolver) {
        std::fprintf(stderr, "networksetup: cannot read %s\n", ResolverFile);
        return 1;
    }
    std::string newResolver = *resolver;
    if (const auto* wanted = effectiveServers(state, service)) {
        if (!state.resolverSaved) {
            state.originalLines = nameserverLinesOf(*resolver);
            state.resolverSaved = true;
        }
        std::vector<std::string> lines;
        for (const std::string& server : *wanted)
            lines.push_back("nameserver " + server);
        newResolver = replaceNameservers(*resolver, lines);
    } else if (state.resolverSaved) {
        newResolver = replaceNameservers(*resolver, state.originalLines);
        state.originalLines.clear();
        state.resolverSaved = false;
    }

    // The state goes first: were the resolver write interrupted, the original lines are kept.
    if (!tools::writeFileAtomically(StateFile, tools::renderNetworksetupState(state), 0600)) {
        std::fprintf(stderr, "networksetup: cannot write %s\n", StateFile);
        return 1;
    }
    if (newResolver != *resolver && !tools::rewriteFileInPlace(ResolverFile, newResolver)) {
        std::fprintf(stderr, "networksetup: cannot write %s\n", ResolverFile);
        tools::writeFileAtomically(StateFile, tools::renderNetworksetupState(previous), 0600);
        return 1;
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr,
        "usage: networksetup -getdnsservers SERVICE\n"
        "       networksetup -setdnsservers SERVICE ADDRESS... | Empty\n");
    return UsageError;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "-getdnsservers")
        return getDnsServers(arguments[1]);
    if (arguments.size() >= 3 && arguments[0] == "-setdnsservers")
        return setDnsServers(arguments[1], {arguments.begin() + 2, arguments.end()});
    return usage();
}
