#pragma once

// The WebSocket frame format as the tunnel's client speaks it: frames it sends (always masked)
// and a reader for the server's frames that takes bytes as TLS hands them over.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wsframes {

enum Opcode : unsigned char {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

constexpr size_t MaxHeaderSize = 14;         // two bytes, eight length bytes, four mask bytes
constexpr size_t MaxControlPayload = 125;
// The largest message kept: one packet of the tunnel.
constexpr size_t MaxMessageSize = 65540;

// Writes one final, masked frame carrying `length` bytes of `payload` to out, which holds
// MaxHeaderSize + length bytes; returns the frame's size.
size_t buildFrame(unsigned char* out, Opcode opcode, const unsigned char* payload, size_t length,
                  const unsigned char mask[4]);

// Receives what the reader finds, in order. The bytes are valid during the call only.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // A whole data message (text or binary), one packet.
    virtual void message(const unsigned char* data, size_t length) = 0;
    // A ping, pong or close frame with its payload.
    virtual void control(Opcode opcode, const unsigned char* payload, size_t length) = 0;
};

// Splits the server's byte stream into messages without copying the common case (a whole
// single-frame message inside one read). A frame cut by the end of a read waits at the front of
// the buffer for the rest; a message spread over frames is joined; one longer than
// MaxMessageSize is dropped as it passes, without being held. After a close frame the reader
// takes nothing more.
class FrameReader {
public:
    FrameReader();

    // Where the next read goes and how many bytes fit there (never less than a frame's worth).
    unsigned char* space() { return buffer.data() + held; }
    size_t room() const { return buffer.size() - held; }
    // Parses the `added` bytes just read into space(); false on a protocol error (error() says
    // which), after which the connection must be failed.
    bool parse(size_t added, FrameSink& sink);
    // Copies bytes that arrived elsewhere (behind the upgrade answer) and parses them.
    bool parse(const unsigned char* data, size_t length, FrameSink& sink);

    bool closed() const { return sawClose; }
    const char* error() const { return failure; }

private:
    bool fail(const char* reason);
    bool takeFrame(unsigned char* frame, size_t available, size_t& used, FrameSink& sink);
    void dataFrame(bool final, const unsigned char* payload, size_t length, FrameSink& sink);

    std::vector<unsigned char> buffer;
    size_t held = 0;              // unparsed bytes at the front of the buffer
    std::uint64_t skipping = 0;   // payload bytes of a dropped frame still to pass
    bool skippingFinal = false;
    bool inMessage = false;       // a fragmented message has begun
    bool dropping = false;        // ... and is too long to keep
    std::vector<unsigned char> fragments;
    bool sawClose = false;
    const char* failure = nullptr;
};

} // namespace wsframes
