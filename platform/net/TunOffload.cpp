/*
 * Converts between the frames of a tun device with segmentation offload and plain IP packets, in
 * both directions. On the way in, splitTunFrame either cuts a super-packet into slots of the batch
 * or completes the checksum of a single packet in place. On the way out, nextTunFrame parses TCP
 * segments, checks that each continues the run begun by the first, and gathers their payloads
 * behind one copy of the headers. The functions share no state, so a caller sends a list of
 * packets by calling nextTunFrame again from the first packet not yet carried.
 */
#include "TunOffload.h"

#include "InternetChecksum.h"

#include <cstring>

namespace platform {

namespace {

constexpr std::uint8_t ProtocolTcp = 6;
constexpr std::uint8_t ProtocolUdp = 17;
constexpr std::size_t Ipv6HeaderSize = 40;
constexpr std::size_t TcpMinimumHeaderSize = 20;
constexpr std::size_t UdpHeaderSize = 8;
// Checksum fields, counted from the start of the transport header.
constexpr std::size_t TcpChecksumOffset = 16;
constexpr std::size_t UdpChecksumOffset = 6;
constexpr std::size_t MaxIpPacketSize = 65535;

// Bits of the flags byte, at offset 13 of the TCP header.
constexpr std::uint8_t TcpFin = 0x01;
constexpr std::uint8_t TcpPsh = 0x08;
constexpr std::uint8_t TcpAck = 0x10;
constexpr std::uint8_t TcpCwr = 0x80;

// Packet fields are big-endian and may lie at odd addresses, so these helpers go byte by byte
// instead of casting the pointer.
std::uint16_t load16(const unsigned char* at) { return std::uint16_t(at[0] << 8 | at[1]); }
std::uint32_t load32(const unsigned char* at)
{
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}
void store16(unsigned char* at, std::uint16_t value)
{
    at[0] = std::uint8_t(value >> 8);
    at[1] = std::uint8_t(value);
}
void store32(unsigned char* at, std::uint32_t value)
{
    store16(at, std::uint16_t(value >> 16));
    store16(at + 2, std::uint16_t(value));
}

// Writes the complete transport checksum of the segment at packet + transport.
void setTransportChecksum(unsigned char* packet, std::size_t size, std::size_t transport, int version,
                          std::uint8_t protocol)
{
    const std::size_t field = transport + (protocol == ProtocolTcp ? TcpChecksumOffset : UdpChecksumOffset);
    // The sum runs over the field itself, which still holds the value copied from the
    // super-packet, so it has to be zero first.
    store16(packet + field, 0);
    const std::uint32_t length = std::uint32_t(size - transport);
    std::uint16_t checksum =
        ~checksumFold(checksumAdd(packet + transport, length, pseudoHeaderSum(packet, version, protocol, length)));
    if (checksum == 0 && protocol == ProtocolUdp)
        checksum = 0xFFFF; // zero means "no checksum" for UDP
    store16(packet + field, checksum);
}

// The transport offset of a packet whose header does not name one.
std::size_t transportOffset(const unsigned char* packet, int version)
{
    // The low half of the first IPv4 byte counts 32-bit words: 0x45 gives 5 * 4 = 20. For IPv6
    // this is the fixed header alone; extension headers are not walked.
    return version == 4 ? std::size_t(packet[0] & 0x0F) * 4 : Ipv6HeaderSize;
}

// Checks everything before it writes the first segment, so a false return leaves the batch as it
// was. The segments share the original headers, with lengths, IDs, sequence numbers, flags and
// checksums rewritten for each.
bool splitSuperPacket(const VirtioNetHeader& header, const unsigned char* packet, std::size_t length,
                      PacketBatch& packets)
{
    // The ECN bit can accompany a TCP type and does not change which type it is.
    const std::uint8_t type = header.gsoType & ~VirtioGsoEcn;
    const int version = packet[0] >> 4;
    if ((type == VirtioGsoTcpV4 && version != 4) || (type == VirtioGsoTcpV6 && version != 6)
        || (version != 4 && version != 6))
        return false;
    const std::uint8_t protocol = type == VirtioGsoUdpL4 ? ProtocolUdp : ProtocolTcp;
    // checksumStart, where given, is the offset of the transport header, which also covers IPv6
    // packets with extension headers in between.
    const std::size_t transport =
        (header.flags & VirtioNeedsChecksum) ? header.checksumStart : transportOffset(packet, version);
    if (transport + (protocol == ProtocolTcp ? TcpMinimumHeaderSize : UdpHeaderSize) > length)
        return false;
    // The upper half of TCP byte 12 is the header length in 32-bit words, so options are included
    // and copied into each segment.
    const std::size_t headers =
        transport + (protocol == ProtocolTcp ? std::size_t(packet[transport + 12] >> 4) * 4 : UdpHeaderSize);
    // A full segment must fit one slot, and a zero size would divide by zero below. For IPv4 the
    // transport offset also serves as the IP header length when the header checksum is set, so the
    // two must agree.
    const std::size_t segmentSize = header.gsoSize;
    if (headers > length || segmentSize == 0 || headers + segmentSize > packets.slotSize()
        || (version == 4 && transport != transportOffset(packet, 4)))
        return false;
    const std::size_t payload = length - headers;
    if (payload == 0)
        return false; // headers alone: no segment to cut, and "true" promises at least one
    // Rounded up: a payload of 3012 with a segment size of 1460 gives 3 segments, carrying 1460,
    // 1460 and 92 bytes.
    const std::size_t segments = (payload + segmentSize - 1) / segmentSize;
    if (segments > packets.freeSlots())
        return false;

    const std::uint16_t firstId = version == 4 ? load16(packet + 4) : 0;
    const std::uint32_t firstSequence = protocol == ProtocolTcp ? load32(packet + transport + 4) : 0;
    for (std::size_t index = 0; index < segments; ++index) {
        const std::size_t offset = index * segmentSize;
        const std::size_t part = payload - offset < segmentSize ? payload - offset : segmentSize;
        const std::size_t size = headers + part;
        unsigned char* segment = packets.nextSlot();
        std::memcpy(segment, packet, headers);
        std::memcpy(segment + headers, packet + headers + offset, part);
        // The IPv4 length counts the whole packet, while the IPv6 one leaves out the 40-byte fixed
        // header. The IPv4 header checksum comes after length and ID because it covers both.
        if (version == 4) {
            store16(segment + 2, std::uint16_t(size));
            store16(segment + 4, std::uint16_t(firstId + index));
            setIpv4HeaderChecksum(segment, transport);
        } else {
            store16(segment + 4, std::uint16_t(size - Ipv6HeaderSize));
        }
        if (protocol == ProtocolTcp) {
            // Each segment starts where the data before it ended: from sequence 1000 with
            // 1460-byte segments come 1000, 2460 and 3920. Unsigned arithmetic wraps as TCP
            // sequence numbers do.
            store32(segment + transport + 4, firstSequence + std::uint32_t(offset));
            std::uint8_t flags = segment[transport + 13];
            if (index + 1 < segments)
                flags &= ~(TcpFin | TcpPsh); // these belong to the end of the data only
            if (index > 0)
                flags &= ~TcpCwr; // and this to its start
            segment[transport + 13] = flags;
        } else {
            store16(segment + transport + 4, std::uint16_t(size - transport));
        }
        // Last of the edits, since the checksum covers the sequence number, flags and UDP length
        // changed above.
        setTransportChecksum(segment, size, transport, version, protocol);
        packets.commit(size);
    }
    return true;
}

// The parts of a TCP segment that decide whether it can join its predecessor.
struct TcpSegment {
    const unsigned char* packet = nullptr;
    std::size_t size = 0;
    int version = 0;
    // Offset of the TCP header, and thereby the length of the IP header.
    std::size_t transport = 0;
    // IP and TCP headers together; the payload starts here.
    std::size_t headers = 0;
    std::size_t payload = 0;
    std::uint8_t flags = 0;
};

// Summing data that includes its own correct checksum folds to 0xFFFF. Joining discards the
// original checksums, so a damaged segment has to be caught before that. IPv6 has no header
// checksum to test.
bool checksumHolds(const TcpSegment& segment)
{
    const std::uint32_t length = std::uint32_t(segment.size - segment.transport);
    const std::uint64_t sum = checksumAdd(segment.packet + segment.transport, length,
                                          pseudoHeaderSum(segment.packet, segment.version, ProtocolTcp, length));
    if (checksumFold(sum) != 0xFFFF)
        return false;
    return segment.version == 6 || checksumFold(checksumAdd(segment.packet, segment.transport)) == 0xFFFF;
}

// A plain, unfragmented TCP segment whose IP length matches its size and whose checksums hold.
bool readTcpSegment(const PacketView& view, TcpSegment& segment)
{
    const unsigned char* packet = view.data;
    const std::size_t size = view.size;
    if (size < 1)
        return false;
    segment.packet = packet;
    segment.size = size;
    segment.version = packet[0] >> 4;
    if (segment.version == 4) {
        // The mask 0x3FFF covers the more-fragments bit and the fragment offset, but not
        // don't-fragment: 0x4000 passes, 0x2000 does not.
        segment.transport = transportOffset(packet, 4);
        if (segment.transport < 20 || size < segment.transport + TcpMinimumHeaderSize || load16(packet + 2) != size
            || packet[9] != ProtocolTcp || (load16(packet + 6) & 0x3FFF) != 0)
            return false;
    } else if (segment.version == 6) {
        segment.transport = Ipv6HeaderSize;
        if (size < Ipv6HeaderSize + TcpMinimumHeaderSize || load16(packet + 4) + Ipv6HeaderSize != size
            || packet[6] != ProtocolTcp)
            return false;
    } else {
        return false;
    }
    segment.headers = segment.transport + std::size_t(packet[segment.transport + 12] >> 4) * 4;
    if (segment.headers < segment.transport + TcpMinimumHeaderSize || segment.headers >= size)
        return false; // a segment without data never joins
    segment.payload = size - segment.headers;
    segment.flags = packet[segment.transport + 13];
    // ACK must be set and only PSH may come with it. SYN, FIN, RST, URG and the ECN flags have a
    // meaning tied to their own segment, so such packets go out alone.
    return (segment.flags & ~TcpPsh) == TcpAck && checksumHolds(segment);
}

bool sameBytes(const unsigned char* a, const unsigned char* b, std::size_t from, std::size_t to)
{
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// Equal IP headers apart from length, ID and header checksum; equal TCP headers apart from
// sequence number, checksum and PSH; and the next sequence number.
bool continues(const TcpSegment& first, const TcpSegment& next, std::uint32_t expectedSequence)
{
    const unsigned char* a = first.packet;
    const unsigned char* b = next.packet;
    if (next.version != first.version || next.headers != first.headers || next.transport != first.transport)
        return false;
    // For IPv4 this skips bytes 2 to 5 (length and ID) and 10 to 11 (checksum); for IPv6 only the
    // payload length in bytes 4 and 5.
    const bool ipEqual = first.version == 4
        ? sameBytes(a, b, 0, 2) && sameBytes(a, b, 6, 10) && sameBytes(a, b, 12, first.transport)
        : sameBytes(a, b, 0, 4) && sameBytes(a, b, 6, Ipv6HeaderSize);
    const std::size_t t = first.transport;
    // The flags byte at t + 13 is left out, as readTcpSegment has already limited it to ACK with
    // or without PSH.
    return ipEqual && sameBytes(a, b, t, t + 4) && load32(b + t + 4) == expectedSequence
        && sameBytes(a, b, t + 8, t + 13) && sameBytes(a, b, t + 14, t + 16) && sameBytes(a, b, t + 18, first.headers);
}

} // namespace

bool splitTunFrame(unsigned char* frame, std::size_t size, PacketBatch& packets)
{
    if (size <= VirtioNetHeaderSize)
        return false;
    VirtioNetHeader header;
    std::memcpy(&header, frame, VirtioNetHeaderSize);
    unsigned char* packet = frame + VirtioNetHeaderSize;
    const std::size_t length = size - VirtioNetHeaderSize;

    if ((header.gsoType & ~VirtioGsoEcn) != VirtioGsoNone)
        return splitSuperPacket(header, packet, length, packets);
    if (header.flags & VirtioNeedsChecksum) {
        // Once the field is known to lie inside the packet, checksumStart does too, so the length
        // subtracted below cannot wrap.
        const std::size_t field = std::size_t(header.checksumStart) + header.checksumOffset;
        if (field + 2 > length)
            return false;
        // The field holds the pseudo-header sum; the sum from checksumStart completes it.
        std::uint16_t checksum = ~checksumFold(checksumAdd(packet + header.checksumStart, length - header.checksumStart));
        if (checksum == 0)
            checksum = 0xFFFF;
        store16(packet + field, checksum);
    }
    // No copy is made, so the frame buffer must stay untouched until the batch has been used.
    packets.reference(packet, length);
    return true;
}

std::size_t nextTunFrame(const PacketView* packets, std::size_t count, unsigned char* scratch, std::size_t capacity,
                         TunFrame& frame)
{
    if (count == 0)
        return 0;
    frame = TunFrame{};
    frame.packet = packets[0].data;
    frame.size = packets[0].size;

    TcpSegment first;
    // A first segment with PSH already ends its run, so there is nothing to join to it.
    if (count < 2 || !readTcpSegment(packets[0], first) || (first.flags & TcpPsh) || first.size > capacity)
        return 1;
    const std::size_t limit = capacity < MaxIpPacketSize ? capacity : MaxIpPacketSize;
    std::uint32_t expected = load32(first.packet + first.transport + 4) + std::uint32_t(first.payload);
    std::size_t joined = 1;
    std::size_t total = first.size;
    std::uint8_t lastFlags = first.flags;
    // The segment size announced to the kernel is the first payload, so only the last segment may
    // be shorter. With 40 bytes of headers, payloads of 1400, 1400 and 600 join into 3440 bytes
    // with a gsoSize of 1400.
    while (joined < count) {
        TcpSegment next;
        if (!readTcpSegment(packets[joined], next) || next.payload > first.payload || total + next.payload > limit
            || !continues(first, next, expected))
            break;
        // The first packet is copied only once a second one joins; a packet going alone stays in
        // the caller's memory.
        if (joined == 1)
            std::memcpy(scratch, first.packet, first.size);
        std::memcpy(scratch + total, next.packet + next.headers, next.payload);
        total += next.payload;
        expected += std::uint32_t(next.payload);
        lastFlags = next.flags;
        ++joined;
        if (next.payload < first.payload || (next.flags & TcpPsh))
            break; // a short or pushed segment ends the run
    }
    if (joined == 1)
        return 1;

    const std::size_t t = first.transport;
    if (first.version == 4) {
        store16(scratch + 2, std::uint16_t(total));
        setIpv4HeaderChecksum(scratch, t);
    } else {
        store16(scratch + 4, std::uint16_t(total - Ipv6HeaderSize));
    }
    // Only the last segment joined can carry PSH, since a pushed one ends the run; it moves to the
    // super-packet so the push is not lost.
    scratch[t + 13] = std::uint8_t(first.flags | (lastFlags & TcpPsh));
    // A partial checksum: the pseudo-header sum, which the kernel completes per segment.
    store16(scratch + t + TcpChecksumOffset,
            checksumFold(pseudoHeaderSum(scratch, first.version, ProtocolTcp, std::uint32_t(total - t))));
    frame.header.flags = VirtioNeedsChecksum;
    frame.header.gsoType = first.version == 4 ? VirtioGsoTcpV4 : VirtioGsoTcpV6;
    frame.header.headerLength = std::uint16_t(first.headers);
    frame.header.gsoSize = std::uint16_t(first.payload);
    frame.header.checksumStart = std::uint16_t(t);
    frame.header.checksumOffset = TcpChecksumOffset;
    frame.packet = scratch;
    // The frame points into `scratch`, so it must be written to the device before `scratch` is
    // used for the next one.
    frame.size = total;
    return joined;
}

} // namespace platform
