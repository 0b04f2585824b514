#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

// Strict dotted-quad IPv4 text to an address in host byte order.
std::optional<std::uint32_t> parseIPv4(const std::string& text);

// True for a literal IPv4 or IPv6 address (no names, no scope or prefix suffix).
bool isIPAddress(const std::string& text);

// A prefix length of decimal digits only, 0 to 32.
std::optional<int> parsePrefixLength(const std::string& text);

// The network of an address (host byte order) under a prefix length: host bits cleared.
std::uint32_t networkOf(std::uint32_t address, int prefixLength);

// Dotted-quad text of an address in host byte order.
std::string formatIPv4(std::uint32_t address);

} // namespace tools
