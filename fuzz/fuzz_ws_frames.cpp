// libFuzzer target: the server's side of the TLS tunnel's WebSocket connection. The stream is a
// frame the client builds from the input (which must read back as the same message) followed by
// the input stretched by repeating it. One frame reader takes it in reads cut where the input says,
// another in one go; both must find the same messages and control frames, within their limits,
// nothing after a close and nothing after an error. The input is also an upgrade answer for the
// handshake checks.
//
// Input: byte 0 = number of cuts (bits 0-2), copy every other read (bit 3); byte 1 = extra
// repeats of the body; then two bytes per cut (its place in the stream, scaled); the rest is the
// body, whose first four bytes are also the built frame's mask and the rest its payload.
#include "ws_frames.h"
#include "ws_handshake.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Bounds the work per input; still long enough to pass a dropped message of the largest size.
constexpr size_t MaxStream = 160 * 1024;
constexpr std::string_view Key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view Protocol = "data";

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Checks each delivery against the limits and folds it into a fingerprint of everything delivered.
class CheckingSink : public wsframes::FrameSink {
public:
    void message(const unsigned char* data, size_t length) override
    {
        require(length <= wsframes::MaxMessageSize);
        add('M', data, length);
    }
    void control(wsframes::Opcode opcode, const unsigned char* payload, size_t length) override
    {
        require(opcode == wsframes::Close || opcode == wsframes::Ping || opcode == wsframes::Pong);
        require(length <= wsframes::MaxControlPayload);
        add(opcode, payload, length);
        sawClose = sawClose || opcode == wsframes::Close;
    }

    size_t count = 0;
    std::uint64_t fingerprint = 14695981039346656037ULL;
    std::vector<unsigned char> first;

private:
    void mix(unsigned char byte) { fingerprint = (fingerprint ^ byte) * 1099511628211ULL; }
    void add(unsigned char kind, const unsigned char* bytes, size_t length)
    {
        require(!sawClose);
        ++count;
        mix(kind);
        for (int shift = 0; shift < 64; shift += 8)
            mix(static_cast<unsigned char>(std::uint64_t(length) >> shift));
        for (size_t i = 0; i < length; ++i)
            mix(bytes[i]);
        if (count == 1)
            first.assign(bytes, bytes + length);
    }

    bool sawClose = false;
};

bool readInto(wsframes::FrameReader& reader, const unsigned char* data, size_t length, CheckingSink& sink)
{
    while (length > 0) {
        const size_t part = std::min(length, reader.room());
        std::memcpy(reader.space(), data, part);
        if (!reader.parse(part, sink))
            return false;
        data += part;
        length -= part;
    }
    return true;
}

// After an error or a close the reader takes nothing more, whichever way bytes reach it.
void requireFinished(wsframes::FrameReader& reader, CheckingSink& sink, bool failed)
{
    static const unsigned char frame[] = {0x81, 0x01, 'x'};
    const size_t before = sink.count;
    const bool taken = readInto(reader, frame, sizeof frame, sink);
    const bool copied = reader.parse(frame, sizeof frame, sink);
    require(!failed || (!taken && !copied));
    require(sink.count == before);
}

// Returns what the reader took in one go, for the caller's own checks.
CheckingSink readFrames(const std::vector<unsigned char>& stream, std::vector<size_t> cuts, bool copyEveryOther)
{
    wsframes::FrameReader whole;
    CheckingSink wholeSink;
    const bool wholeOk = whole.parse(stream.data(), stream.size(), wholeSink);

    wsframes::FrameReader pieces;
    CheckingSink pieceSink;
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());
    bool ok = true;
    size_t at = 0;
    for (size_t i = 0; i < cuts.size() && ok; ++i) {
        const size_t length = cuts[i] - at;
        const unsigned char* piece = stream.data() + at;
        ok = copyEveryOther && i % 2 == 1 ? pieces.parse(piece, length, pieceSink) : readInto(pieces, piece, length, pieceSink);
        at = cuts[i];
    }

    // Where reads end changes nothing.
    require(ok == wholeOk);
    require(pieceSink.count == wholeSink.count && pieceSink.fingerprint == wholeSink.fingerprint);
    require(pieces.closed() == whole.closed());
    require((pieces.error() != nullptr) == !ok && (whole.error() != nullptr) == !wholeOk);
    if (!ok || pieces.closed())
        requireFinished(pieces, pieceSink, !ok);
    return wholeSink;
}

void handshake(std::string_view text)
{
    const size_t end = wshandshake::headEnd(text);
    require(end <= text.size());
    if (end == 0) {
        require(text.find("\r\n\r\n") == std::string_view::npos);
        return;
    }
    const std::string_view head = text.substr(0, end);
    require(head.substr(end - 4) == "\r\n\r\n" && head.find("\r\n\r\n") == end - 4);
    // Nothing is accepted without the right accept value.
    if (wshandshake::check(head, Key, Protocol) == nullptr)
        require(head.substr(0, 5) == "HTTP/" && head.find(wshandshake::acceptFor(Key)) != std::string_view::npos);
    wshandshake::check(text, Key, Protocol);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    handshake(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size < 2)
        return 0;
    const size_t cutCount = data[0] & 7;
    const bool copyEveryOther = (data[0] & 8) != 0;
    const size_t repeats = 1 + data[1];
    if (size < 2 + 2 * cutCount)
        return 0;
    const unsigned char* body = data + 2 + 2 * cutCount;
    const size_t bodySize = size - 2 - 2 * cutCount;

    // Readers are costly to make under the sanitizers, so the built frame shares the stream.
    const bool built = bodySize >= 4;
    const unsigned char* payload = body + 4;
    const size_t payloadSize = built ? bodySize - 4 : 0;
    std::vector<unsigned char> stream(built ? wsframes::MaxHeaderSize + payloadSize : 0);
    if (built)
        stream.resize(wsframes::buildFrame(stream.data(), wsframes::Binary, payload, payloadSize, body));
    for (size_t i = 0; i < repeats && stream.size() + bodySize <= MaxStream; ++i)
        stream.insert(stream.end(), body, body + bodySize);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cutCount; ++i) {
        const size_t scaled = size_t(data[2 + 2 * i]) << 8 | data[3 + 2 * i];
        cuts.push_back(scaled * stream.size() / 65536);
    }
    const CheckingSink delivered = readFrames(stream, cuts, copyEveryOther);
    if (built) {
        require(delivered.count >= 1 && delivered.first.size() == payloadSize);
        require(payloadSize == 0 || std::memcmp(delivered.first.data(), payload, payloadSize) == 0);
    }
    return 0;
}
