#pragma once

#include <map>
#include <string>
#include <vector>

namespace tools {

// What the networksetup stand-in remembers between runs: each service's manual DNS servers and
// the resolver file's nameserver lines from before the first change.
struct NetworksetupState {
    bool resolverSaved = false;
    std::vector<std::string> originalLines;                  // nameserver lines before the first change
    std::map<std::string, std::vector<std::string>> manual;  // service -> its manual servers

    bool operator==(const NetworksetupState&) const = default;
};

std::vector<std::string> splitLines(const std::string& text);
std::vector<std::string> splitWords(const std::string& text);

// True for a resolver line whose first word is "nameserver".
bool isNameserverLine(const std::string& line);

// Takes only a state the stand-in could have written (see renderNetworksetupState); false for
// anything else, such as a state damaged by a power loss.
bool parseNetworksetupState(const std::string& text, NetworksetupState& state);
std::string renderNetworksetupState(const NetworksetupState& state);

} // namespace tools
