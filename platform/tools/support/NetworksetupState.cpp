/*
 * Converts the saved DNS state to and from a line-based text: a header, an optional marker, the
 * original resolver lines and one line for each service. parseNetworksetupState accepts only line
 * forms that renderNetworksetupState writes, plus empty lines, and checks names and addresses on
 * the way in. The split helpers serve the parser and are open to other callers.
 */
#include "NetworksetupState.h"

#include "AddressText.h"
#include "NetworkServices.h"

#include <sstream>

namespace tools {

namespace {

constexpr char StateHeader[] = "# kavro networksetup state 1";

} // namespace

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

bool isNameserverLine(const std::string& line)
{
    const std::vector<std::string> words = splitWords(line);
    return !words.empty() && words.front() == "nameserver";
}

bool parseNetworksetupState(const std::string& text, NetworksetupState& state)
{
    // Entries are added to state as they are read, so the caller passes a fresh one and discards
    // it when the result is false.
    const std::vector<std::string> lines = splitLines(text);
    if (lines.empty() || lines.front() != StateHeader)
        return false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "resolv-saved") {
            state.resolverSaved = true;
        } else if (line.rfind("original ", 0) == 0) {
            // 9 is the length of "original " with its blank; the rest is kept as it stands, inner
            // spacing included.
            if (!isNameserverLine(line.substr(9)))
                return false;
            state.originalLines.push_back(line.substr(9));
        } else if (line.rfind("service ", 0) == 0) {
            std::vector<std::string> words = splitWords(line.substr(8));
            if (words.size() < 2 || !platform::isValidInterfaceName(words[0]))
                return false;
            const std::string service = words[0];
            words.erase(words.begin());
            for (const std::string& server : words) {
                if (!isIPAddress(server))
                    return false;
            }
            // A second line for the same service replaces the first.
            state.manual[service] = words;
        } else if (!line.empty()) {
            return false;
        }
    }
    // Manual servers stand in the resolver file only once its own lines are saved: without them
    // the servers could never be taken out again.
    return state.resolverSaved || (state.manual.empty() && state.originalLines.empty());
}

std::string renderNetworksetupState(const NetworksetupState& state)
{
    std::string text = std::string(StateHeader) + "\n";
    if (state.resolverSaved)
        text += "resolv-saved\n";
    for (const std::string& line : state.originalLines)
        text += "original " + line + "\n";
    // The map iterates in key order, so equal states give equal text.
    for (const auto& [service, servers] : state.manual) {
        text += "service " + service;
        for (const std::string& server : servers)
            text += " " + server;
        text += "\n";
    }
    return text;
}

} // namespace tools
