// libFuzzer target: the tun device's offload as a round trip. A TCP super-packet as the kernel
// hands it over (the input chooses its family, sizes, flags, sequence number and IP ID) is cut
// into segments; the input then reorders, drops and repeats them, and the joiner plans writes of
// what arrives. Cut segments must carry the right bytes, sequence numbers, IDs, flags and valid
// checksums; a joined frame, cut again as the kernel would, must give back exactly the segments
// it took, and those must have followed each other. Inputs that start with an odd byte go to the
// splitter and joiner as raw frames instead, where only "true means a packet" is asked.
#include "PacketBatch.h"
#include "TunOffload.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t Slots = 256;
constexpr std::size_t SlotSize = 2048;
constexpr std::uint8_t Tcp = 6;
constexpr std::uint8_t Fin = 0x01, Psh = 0x08, Ack = 0x10, Cwr = 0x80;

// Made once: large buffers per input would cost more than the code under test.
std::vector<unsigned char>& scratchBuffer()
{
    static std::vector<unsigned char> scratch(platform::MaxTunFrameSize);
    return scratch;
}
platform::PacketBatch& batch(int which)
{
    static platform::PacketBatch batches[2] = {{Slots, SlotSize}, {Slots, SlotSize}};
    batches[which].clear();
    return batches[which];
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint16_t get16(const unsigned char* at) { return std::uint16_t(at[0] << 8 | at[1]); }
std::uint32_t get32(const unsigned char* at) { return std::uint32_t(get16(at)) << 16 | get16(at + 2); }
void put16(unsigned char* at, std::uint16_t value)
{
    at[0] = std::uint8_t(value >> 8);
    at[1] = std::uint8_t(value);
}
void put32(unsigned char* at, std::uint32_t value)
{
    put16(at, std::uint16_t(value >> 16));
    put16(at + 2, std::uint16_t(value));
}

// A plain ones'-complement sum, kept apart from the code under test.
std::uint32_t sum16(const unsigned char* data, std::size_t size, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < size; i += 2)
        sum += std::uint32_t(data[i] << 8) + (i + 1 < size ? data[i + 1] : 0);
    return sum;
}
std::uint16_t fold(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}

std::uint32_t pseudoSum(const unsigned char* packet, int version, std::size_t transportLength)
{
    std::uint32_t sum = version == 4 ? sum16(packet + 12, 8) : sum16(packet + 8, 32);
    return sum + Tcp + std::uint32_t(transportLength >> 16) + std::uint32_t(transportLength & 0xFFFF);
}

bool tcpChecksumHolds(const unsigned char* packet, std::size_t size, int version, std::size_t transport)
{
    return fold(sum16(packet + transport, size - transport, pseudoSum(packet, version, size - transport))) == 0xFFFF;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return std::uint16_t(byte() << 8 | byte()); }
    std::uint32_t dword() { return std::uint32_t(word()) << 16 | word(); }
};

// The super-packet's shape, as chosen by the input.
struct Shape {
    int version;
    std::size_t transport;
    std::size_t headers;
    std::size_t payload;
    std::size_t segmentSize;
    std::uint32_t sequence;
    std::uint16_t id;
    std::uint8_t flags;
};

std::vector<unsigned char> superFrame(Shape const& shape, std::uint8_t seed, bool dontFragment, bool ecn)
{
    const std::size_t length = shape.headers + shape.payload;
    std::vector<unsigned char> frame(platform::VirtioNetHeaderSize + length, 0);
    unsigned char* p = frame.data() + platform::VirtioNetHeaderSize;
    if (shape.version == 4) {
        p[0] = 0x45;
        put16(p + 2, std::uint16_t(length));
        put16(p + 4, shape.id);
        p[6] = dontFragment ? 0x40 : 0;
        p[8] = 64;
        p[9] = Tcp;
        put32(p + 12, 0x0A630002);
        put32(p + 16, 0x0A630001);
        put16(p + 10, std::uint16_t(~fold(sum16(p, 20))));
    } else {
        p[0] = 0x60;
        put16(p + 4, std::uint16_t(length - 40));
        p[6] = Tcp;
        p[7] = 64;
        p[8] = 0xFD;
        p[23] = 2;
        p[24] = 0xFD;
        p[39] = 1;
    }
    unsigned char* t = p + shape.transport;
    put16(t, 40000);
    put16(t + 2, 5201);
    put32(t + 4, shape.sequence);
    put32(t + 8, 0x12345678);
    t[12] = std::uint8_t(((shape.headers - shape.transport) / 4) << 4);
    t[13] = shape.flags;
    put16(t + 14, 501);
    for (std::size_t i = 20; i < shape.headers - shape.transport; ++i)
        t[i] = 1; // NOP options
    for (std::size_t i = 0; i < shape.payload; ++i)
        p[shape.headers + i] = std::uint8_t(i * 31 + seed);
    // Partial checksum, as the kernel leaves it: the pseudo-header sum.
    put16(t + 16, fold(pseudoSum(p, shape.version, length - shape.transport)));

    platform::VirtioNetHeader header;
    header.flags = platform::VirtioNeedsChecksum;
    header.gsoType = std::uint8_t((shape.version == 4 ? platform::VirtioGsoTcpV4 : platform::VirtioGsoTcpV6)
                                  | (ecn ? platform::VirtioGsoEcn : 0));
    header.headerLength = std::uint16_t(shape.headers);
    header.gsoSize = std::uint16_t(shape.segmentSize);
    header.checksumStart = std::uint16_t(shape.transport);
    header.checksumOffset = 16;
    std::memcpy(frame.data(), &header, platform::VirtioNetHeaderSize);
    return frame;
}

void checkSegments(Shape const& shape, const unsigned char* original, platform::PacketBatch const& segments)
{
    const std::size_t count = (shape.payload + shape.segmentSize - 1) / shape.segmentSize;
    require(segments.size() == count);
    for (std::size_t index = 0; index < count; ++index) {
        const unsigned char* s = segments[index].data;
        const std::size_t offset = index * shape.segmentSize;
        const std::size_t part = shape.payload - offset < shape.segmentSize ? shape.payload - offset : shape.segmentSize;
        require(segments[index].size == shape.headers + part);
        require(std::memcmp(s + shape.headers, original + shape.headers + offset, part) == 0);
        if (shape.version == 4) {
            require(get16(s + 2) == shape.headers + part);
            require(get16(s + 4) == std::uint16_t(shape.id + index));
            require(fold(sum16(s, shape.transport)) == 0xFFFF);
        } else {
            require(get16(s + 4) + 40 == shape.headers + part);
        }
        const unsigned char* t = s + shape.transport;
        require(get32(t + 4) == shape.sequence + std::uint32_t(offset));
        std::uint8_t expected = shape.flags;
        if (index + 1 < count)
            expected &= std::uint8_t(~(Fin | Psh));
        if (index > 0)
            expected &= std::uint8_t(~Cwr);
        require(t[13] == expected);
        require(tcpChecksumHolds(s, segments[index].size, shape.version, shape.transport));
    }
}

// The joiner over what arrives; every joined frame is cut again and compared with what it took.
void joinAndCheck(Shape const& shape, std::vector<platform::PacketView> arrived)
{
    std::vector<unsigned char>& scratch = scratchBuffer();
    std::size_t at = 0;
    while (at < arrived.size()) {
        platform::TunFrame frame;
        const std::size_t taken =
            platform::nextTunFrame(arrived.data() + at, arrived.size() - at, scratch.data(), scratch.size(), frame);
        require(taken >= 1 && taken <= arrived.size() - at);
        if (taken == 1) {
            require(frame.packet == arrived[at].data && frame.size == arrived[at].size);
            require(frame.header.gsoType == platform::VirtioGsoNone && frame.header.flags == 0);
        } else {
            std::size_t total = shape.headers;
            for (std::size_t i = 0; i < taken; ++i) {
                const unsigned char* t = arrived[at + i].data + shape.transport;
                if (i > 0) {
                    const unsigned char* before = arrived[at + i - 1].data + shape.transport;
                    require(get32(t + 4) == get32(before + 4) + std::uint32_t(arrived[at + i - 1].size - shape.headers));
                }
                total += arrived[at + i].size - shape.headers;
            }
            require(frame.size == total && total <= 65535);
            static std::vector<unsigned char> written;
            written.resize(platform::VirtioNetHeaderSize + frame.size);
            std::memcpy(written.data(), &frame.header, platform::VirtioNetHeaderSize);
            std::memcpy(written.data() + platform::VirtioNetHeaderSize, frame.packet, frame.size);
            platform::PacketBatch& recut = batch(1);
            require(platform::splitTunFrame(written.data(), written.size(), recut));
            require(recut.size() == taken);
            for (std::size_t i = 0; i < taken; ++i) {
                require(recut[i].size == arrived[at + i].size);
                require(std::memcmp(recut[i].data, arrived[at + i].data, recut[i].size) == 0);
            }
        }
        at += taken;
    }
}

void rawFrames(Reader& input)
{
    std::vector<unsigned char> frame(input.data + input.at, input.data + input.size);
    platform::PacketBatch& packets = batch(0);
    if (!platform::splitTunFrame(frame.data(), frame.size(), packets)) {
        require(packets.empty());
        return;
    }
    require(!packets.empty());
    std::vector<unsigned char>& scratch = scratchBuffer();
    std::size_t at = 0;
    while (at < packets.size()) {
        platform::TunFrame planned;
        const std::size_t taken =
            platform::nextTunFrame(packets.data() + at, packets.size() - at, scratch.data(), scratch.size(), planned);
        require(taken >= 1 && taken <= packets.size() - at);
        at += taken;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader input{data, size};
    const std::uint8_t mode = input.byte();
    if (mode & 1) {
        rawFrames(input);
        return 0;
    }
    Shape shape{};
    shape.version = (mode & 2) ? 6 : 4;
    shape.transport = shape.version == 4 ? 20 : 40;
    shape.headers = shape.transport + 20 + 4 * std::size_t(input.byte() % 11);
    shape.flags = std::uint8_t(Ack | ((mode & 4) ? Psh : 0) | ((mode & 8) ? Fin : 0) | ((mode & 16) ? Cwr : 0));
    shape.segmentSize = 1 + input.word() % (SlotSize - shape.headers);
    shape.payload = 1 + input.word() % (65535 - shape.headers);
    shape.sequence = input.dword();
    shape.id = input.word();
    const std::uint8_t seed = input.byte();
    if ((shape.payload + shape.segmentSize - 1) / shape.segmentSize > Slots)
        shape.segmentSize = (shape.payload + Slots - 1) / Slots; // what a kernel would send for 256 slots
    if (shape.headers + shape.segmentSize > SlotSize)
        return 0;

    std::vector<unsigned char> frame = superFrame(shape, seed, mode & 32, mode & 64);
    const std::vector<unsigned char> original(frame.begin() + platform::VirtioNetHeaderSize, frame.end());
    platform::PacketBatch& segments = batch(0);
    require(platform::splitTunFrame(frame.data(), frame.size(), segments));
    checkSegments(shape, original.data(), segments);

    // Each further byte sends the next segment in order, one already sent again or out of
    // order, or drops the next; whatever the bytes leave over follows in order.
    std::vector<platform::PacketView> arrived;
    std::size_t next = 0;
    while (input.at < input.size) {
        const std::uint8_t step = input.byte();
        if (step < 128 && next < segments.size()) {
            arrived.push_back(segments[next++]);
        } else if (step < 224) {
            arrived.push_back(segments[step % segments.size()]);
        } else if (next < segments.size()) {
            ++next;
        }
    }
    while (next < segments.size())
        arrived.push_back(segments[next++]);
    joinAndCheck(shape, arrived);
    return 0;
}
