/*
 * Turns address text into 32-bit integers in host byte order and back, leaving the syntax to
 * inet_pton so that the prefix arithmetic can work on plain integers.
 */
#include "AddressText.h"

#include <arpa/inet.h>

namespace tools {

std::optional<std::uint32_t> parseIPv4(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

bool isIPAddress(const std::string& text)
{
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1
        || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::optional<int> parsePrefixLength(const std::string& text)
{
    // Two characters at most keep the value at 99 or below, so it cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 2)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 32)
        return std::nullopt;
    return value;
}

std::uint32_t networkOf(std::uint32_t address, int prefixLength)
{
    if (prefixLength <= 0)
        return 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; a length of 24 gives
    // ~0x000000FF, that is 0xFFFFFF00.
    const std::uint32_t mask = prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
    return address & mask;
}

std::string formatIPv4(std::uint32_t address)
{
    const in_addr network{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof(text));
    return text;
}

} // namespace tools
