#pragma once

#include <QString>
#include <cstdint>
#include <string>

class StringHelper {
public:
    // Lower-case host name: labels of [a-z0-9-] not starting or ending with '-', a last label of
    // letters or "xn--" punycode, an optional trailing dot, at most 253 characters.
    static bool isValidFQDN(const QString& name);
    // IPv4 or IPv6 address text.
    static bool isValidIP(const QString& address);
    // Dotted IPv4 to an address in network byte order; throws std::runtime_error.
    static std::uint32_t strToIPv4(const std::string& address);
    // Address in network byte order to dotted IPv4; throws std::runtime_error.
    static std::string ipToStr(std::uint32_t address);
    // Prefix length 0..32 to a dotted netmask.
    static std::string prefixToStr(std::uint32_t prefix);
};
