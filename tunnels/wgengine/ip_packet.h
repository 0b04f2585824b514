// The version and true length of a decrypted IP packet (transport padding stripped).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wgengine {

struct IpPacket {
    int version = 0;  // 0: not a well-formed IPv4 or IPv6 packet
    size_t length = 0;
};

inline IpPacket inspectIpPacket(const uint8_t *data, size_t available)
{
    constexpr size_t kIpv4Header = 20;
    constexpr size_t kIpv6Header = 40;
    if (available == 0)
        return {};
    const int version = data[0] >> 4;
    if (version == 4 && available >= kIpv4Header) {
        const size_t total = size_t(data[2]) << 8 | data[3];
        if (total >= kIpv4Header && total <= available)
            return {4, total};
    } else if (version == 6 && available >= kIpv6Header) {
        const size_t total = kIpv6Header + (size_t(data[4]) << 8 | data[5]);
        if (total <= available)
            return {6, total};
    }
    return {};
}

}  // namespace wgengine
