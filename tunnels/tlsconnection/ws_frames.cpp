/*
 * Builds outgoing masked WebSocket frames and cuts an incoming byte stream back into messages. The
 * reader's caller either reads into space() and reports the count to parse, or passes bytes held
 * elsewhere, which are copied there first. Each round takes one frame at a time: control frames go
 * straight to the sink, data frames pass through the joining of fragments. Parse state lasts
 * between calls, so a frame or message may be split over reads at any point.
 */
#include "ws_frames.h"

#include <algorithm>
#include <cstring>

namespace wsframes {

namespace {

constexpr unsigned char FinalBit = 0x80;
constexpr unsigned char ReservedBits = 0x70;
constexpr unsigned char OpcodeBits = 0x0F;
constexpr unsigned char MaskBit = 0x80;
constexpr unsigned char LengthBits = 0x7F;
constexpr unsigned char TwoByteLength = 126;
constexpr unsigned char EightByteLength = 127;
// A read buffer that always leaves this much room behind a held partial frame.
constexpr size_t ReadSize = 64 * 1024;

bool isControl(unsigned char opcode)
{
    return (opcode & 0x8) != 0;
}

void unmask(unsigned char* payload, size_t length, const unsigned char mask[4])
{
    for (size_t i = 0; i < length; ++i)
        payload[i] ^= mask[i & 3];
}

} // namespace

// The length picks the header's form: up to 125 fits the second byte, up to 65535 takes two more
// bytes, anything longer eight, high byte first. A 300-byte binary packet starts 0x82, 0xFE, 0x01,
// 0x2C, then the mask, and gives 8 + 300 = 308 bytes.
size_t buildFrame(unsigned char* out, Opcode opcode, const unsigned char* payload, size_t length,
                  const unsigned char mask[4])
{
    size_t at = 0;
    out[at++] = FinalBit | opcode;
    if (length < TwoByteLength) {
        out[at++] = static_cast<unsigned char>(MaskBit | length);
    } else if (length <= 0xFFFF) {
        out[at++] = MaskBit | TwoByteLength;
        out[at++] = static_cast<unsigned char>(length >> 8);
        out[at++] = static_cast<unsigned char>(length);
    } else {
        out[at++] = MaskBit | EightByteLength;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[at++] = static_cast<unsigned char>(std::uint64_t(length) >> shift);
    }
    std::memcpy(out + at, mask, 4);
    at += 4;
    for (size_t i = 0; i < length; ++i)
        out[at + i] = payload[i] ^ mask[i & 3];
    return at + length;
}

// A held partial frame is shorter than MaxHeaderSize + MaxMessageSize, since longer ones are
// skipped, so more than ReadSize bytes stay free and room() never reaches zero.
FrameReader::FrameReader()
    : buffer(MaxHeaderSize + MaxMessageSize + ReadSize)
{
}

// Keeps the pointer, not a copy, so reasons must be string literals. Once set, it makes every
// later parse fail.
bool FrameReader::fail(const char* reason)
{
    failure = reason;
    return false;
}

bool FrameReader::parse(const unsigned char* data, size_t length, FrameSink& sink)
{
    while (length > 0) {
        const size_t part = std::min(length, room());
        std::memcpy(space(), data, part);
        if (!parse(part, sink))
            return false;
        data += part;
        length -= part;
    }
    return true;
}

bool FrameReader::parse(size_t added, FrameSink& sink)
{
    if (failure != nullptr)
        return false;
    const size_t end = held + added;
    size_t at = 0;
    while (at < end && !sawClose) {
        // A dropped payload may span many reads. The message state is reset only when its final
        // frame has fully passed; otherwise later continuations must still be dropped.
        if (skipping > 0) {
            const size_t passed = static_cast<size_t>(std::min<std::uint64_t>(skipping, end - at));
            at += passed;
            skipping -= passed;
            if (skipping == 0 && skippingFinal)
                inMessage = dropping = false;
            continue;
        }
        size_t used = 0;
        if (!takeFrame(buffer.data() + at, end - at, used, sink))
            return false;
        if (used == 0)
            break; // the rest of this frame has not arrived yet
        at += used;
    }
    // Bytes behind a close frame are discarded; a partial frame moves to the front, where space()
    // continues it.
    held = sawClose ? 0 : end - at;
    if (held > 0 && at > 0)
        std::memmove(buffer.data(), buffer.data() + at, held);
    return true;
}

// Takes the frame at `frame` when it is whole (or, for one too long to keep, its header); sets
// used to 0 when more bytes are needed.
bool FrameReader::takeFrame(unsigned char* frame, size_t available, size_t& used, FrameSink& sink)
{
    if (available < 2)
        return true;
    const bool final = (frame[0] & FinalBit) != 0;
    const unsigned char opcode = frame[0] & OpcodeBits;
    const bool masked = (frame[1] & MaskBit) != 0;
    const unsigned char shortLength = frame[1] & LengthBits;
    if ((frame[0] & ReservedBits) != 0)
        return fail("reserved bits set without an extension");
    // An unmasked frame with short length 126 has a 4-byte header. The extended length is read
    // only once the whole header is there.
    size_t header = 2 + (shortLength == TwoByteLength ? 2 : shortLength == EightByteLength ? 8 : 0) + (masked ? 4 : 0);
    if (available < header)
        return true;
    std::uint64_t length = shortLength;
    if (shortLength == TwoByteLength) {
        length = (std::uint64_t(frame[2]) << 8) | frame[3];
    } else if (shortLength == EightByteLength) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | frame[2 + i];
        // With the top bit refused, adding the kept bytes to the length below cannot overflow.
        if ((length >> 63) != 0)
            return fail("frame length out of range");
    }
    if (isControl(opcode)) {
        if (opcode != Close && opcode != Ping && opcode != Pong)
            return fail("unknown control opcode");
        if (!final || length > MaxControlPayload)
            return fail("control frame fragmented or too long");
    } else if (opcode != Continuation && opcode != Text && opcode != Binary) {
        // Control frames took the branch above, so they may arrive between fragments without
        // disturbing inMessage.
        return fail("unknown data opcode");
    } else if ((opcode == Continuation) != inMessage) {
        return fail(inMessage ? "new message inside a fragmented one" : "continuation without a message");
    }

    // The limit covers the joined message: 40000 bytes kept plus a 30000-byte continuation exceed
    // 65540, so the kept part is freed for reuse and the 30000 are skipped.
    const std::uint64_t kept = dropping ? 0 : fragments.size();
    if (!isControl(opcode) && kept + length > MaxMessageSize) {
        // Too long for a packet: pass its payload without holding it.
        inMessage = dropping = true;
        fragments.clear();
        skipping = length;
        skippingFinal = final;
        if (length == 0 && final)
            inMessage = dropping = false;
        used = header;
        return true;
    }
    // Nothing has been changed yet, so the header can be parsed again after the next read;
    // unmasking earlier would apply the mask twice.
    if (available - header < length)
        return true;

    unsigned char* payload = frame + header;
    const size_t size = static_cast<size_t>(length);
    if (masked)
        unmask(payload, size, frame + header - 4);
    if (isControl(opcode)) {
        // Set before the sink is called, so closed() is already true inside its handler.
        sawClose = opcode == Close;
        sink.control(static_cast<Opcode>(opcode), payload, size);
    } else {
        dataFrame(final, payload, size, sink);
    }
    used = header + size;
    return true;
}

void FrameReader::dataFrame(bool final, const unsigned char* payload, size_t length, FrameSink& sink)
{
    // An unfragmented message is handed over directly from the read buffer, without a copy.
    if (final && !inMessage) {
        sink.message(payload, length);
        return;
    }
    inMessage = !final;
    if (!dropping)
        fragments.insert(fragments.end(), payload, payload + length);
    if (final) {
        if (!dropping)
            sink.message(fragments.data(), fragments.size());
        fragments.clear();
        dropping = false;
    }
}

} // namespace wsframes
