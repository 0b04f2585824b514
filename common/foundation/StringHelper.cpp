/*
 * Checks host names and addresses given as text, and converts IPv4 addresses and prefix lengths to
 * and from dotted form. The name check walks the labels once and holds the last one to a stricter
 * rule than the rest. The conversions work on network byte order and throw when the system call
 * fails, while the checks just return false.
 */
#include "StringHelper.h"

#include <QByteArray>
#include <QHostAddress>
#include <arpa/inet.h>
#include <stdexcept>

namespace {

constexpr qsizetype MaxNameLength = 253;

bool isLowerAlnum(char c)
{
    // Plain range tests, independent of locale; the bytes of a non-ASCII UTF-8 character fall
    // outside both ranges, so such names are refused.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isValidLabel(const char* begin, const char* end)
{
    // The empty test comes first because begin[0] and end[-1] need at least one character; it also
    // refuses "a..b".
    if (begin == end || begin[0] == '-' || end[-1] == '-')
        return false;
    for (const char* p = begin; p != end; ++p)
        if (!isLowerAlnum(*p) && *p != '-')
            return false;
    return true;
}

// The top-level label: letters only, or punycode "xn--" followed by letters and digits.
bool isValidTopLabel(const char* begin, const char* end)
{
    const qsizetype length = end - begin;
    // A bare "xn--" is too short for this branch and fails the letters-only loop below on its
    // hyphens.
    if (length > 4 && QByteArray::fromRawData(begin, 4) == "xn--") {
        for (const char* p = begin + 4; p != end; ++p)
            if (!isLowerAlnum(*p))
                return false;
        return true;
    }
    if (length == 0)
        return false;
    for (const char* p = begin; p != end; ++p)
        if (*p < 'a' || *p > 'z')
            return false;
    return true;
}

} // namespace

// One pass over the labels instead of a backtracking regular expression, which took
// exponential time on some inputs.
bool StringHelper::isValidFQDN(const QString& name)
{
    QByteArray text = name.toUtf8();
    // Only one dot is dropped: "example.." still ends in an empty last label and is refused. The
    // length limit is applied after this, so the dot does not count.
    if (text.endsWith('.'))
        text.chop(1);
    if (text.isEmpty() || text.size() > MaxNameLength)
        return false;
    const char* const end = text.constData() + text.size();
    const char* labelBegin = text.constData();
    for (;;) {
        const char* labelEnd = labelBegin;
        while (labelEnd != end && *labelEnd != '.')
            ++labelEnd;
        if (labelEnd == end)
            return isValidTopLabel(labelBegin, labelEnd);
        if (!isValidLabel(labelBegin, labelEnd))
            return false;
        labelBegin = labelEnd + 1;
    }
}

bool StringHelper::isValidIP(const QString& address)
{
    QHostAddress parsed;
    return parsed.setAddress(address);
}

std::uint32_t StringHelper::strToIPv4(const std::string& address)
{
    in_addr result{};
    // inet_pton returns 1 only on success; malformed text gives 0, so comparing with 1 catches
    // that as well as -1.
    if (inet_pton(AF_INET, address.c_str(), &result) != 1)
        throw std::runtime_error("Failed to convert string to IP");
    return result.s_addr;
}

std::string StringHelper::ipToStr(std::uint32_t address)
{
    in_addr value{};
    value.s_addr = address;
    char buffer[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &value, buffer, sizeof(buffer)))
        throw std::runtime_error("Failed to convert IP address to string");
    return buffer;
}

std::string StringHelper::prefixToStr(std::uint32_t prefix)
{
    if (prefix == 0)
        return "0.0.0.0";
    if (prefix > 32)
        prefix = 32;
    // For prefix 24 the shift leaves 0x000000FF and the inversion gives 0xFFFFFF00, that is
    // 255.255.255.0. Prefix 32 is handled apart because shifting a 32-bit value by 32 is
    // undefined.
    const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    // The mask is computed in host order, but ipToStr() expects network order.
    return ipToStr(htonl(mask));
}
