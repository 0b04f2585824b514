/*
 * Reads raw IP headers to give a direction-independent flow hash and to recognise the first packet
 * of a TCP handshake. The two functions share no state and check the size before reading, so input
 * that is too short or not IP yields 0 or false.
 */
#include "PacketFlow.h"

#include <netinet/in.h>

namespace platform {

std::uint32_t packetFlowHash(unsigned char const* packet, std::size_t size)
{
    if (size < 20)
        return 0;
    std::uint32_t addresses = 0;
    std::uint32_t ports = 0;
    std::size_t transport = 0;
    unsigned int protocol = 0;
    auto const word = [packet](std::size_t at) {
        return std::uint32_t(packet[at]) << 24 | std::uint32_t(packet[at + 1]) << 16 | std::uint32_t(packet[at + 2]) << 8
            | packet[at + 3];
    };
    if (packet[0] >> 4 == 4) {
        addresses = word(12) ^ word(16);
        protocol = packet[9];
        bool const fragment = ((packet[6] & 0x3f) | packet[7]) != 0;
        transport = fragment ? 0 : (packet[0] & 0x0fu) * 4;
    } else if (packet[0] >> 4 == 6 && size >= 40) {
        for (std::size_t at = 8; at < 40; at += 4)
            addresses ^= word(at);
        protocol = packet[6];
        transport = 40;
    } else {
        return 0;
    }
    // XOR makes both directions agree: ports 443 and 50000 give 0xC2EB either way. A packet cut
    // off before its ports goes by addresses and protocol.
    if ((protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && transport != 0 && size >= transport + 4)
        ports = (std::uint32_t(packet[transport]) << 8 | packet[transport + 1])
            ^ (std::uint32_t(packet[transport + 2]) << 8 | packet[transport + 3]);
    std::uint32_t hash = addresses * 0x9e3779b1u ^ (ports | protocol << 16) * 0x85ebca6bu;
    // Multiplication carries changes upwards only, so the high half is mixed back into the low
    // bits.
    hash ^= hash >> 16;
    return hash | 1; // never 0, which marks an empty entry
}

bool opensTcpConnection(unsigned char const* packet, std::size_t size)
{
    std::size_t transport = 0;
    if (size >= 20 && packet[0] >> 4 == 4) {
        bool const fragment = ((packet[6] & 0x3f) | packet[7]) != 0;
        if (packet[9] != IPPROTO_TCP || fragment)
            return false;
        transport = (packet[0] & 0x0fu) * 4;
    } else if (size >= 40 && packet[0] >> 4 == 6) {
        if (packet[6] != IPPROTO_TCP)
            return false;
        transport = 40;
    } else {
        return false;
    }
    constexpr unsigned char Syn = 0x02;
    constexpr unsigned char Ack = 0x10;
    // The flags are byte 13 of the TCP header, hence the 14 bytes. 0x02 passes and 0x12, a SYN
    // with ACK, fails; an IPv4 header length below 20 is refused.
    return transport >= 20 && size >= transport + 14 && (packet[transport + 13] & (Syn | Ack)) == Syn;
}

} // namespace platform
