// libFuzzer target: a tunnel that completed a handshake with fixed keys, driven by a script of
// steps the input spells out. Each step is one byte naming it, one byte of length and that many
// bytes of argument. Valid transport data, tampered copies, retransmissions of data and of
// handshake responses, cookie replies and clock moves all reach the engine in any order, so the
// paths behind authentication are explored, not only the ones that reject forgeries.
#include "engine_pair.h"

#include "messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

wgengine::Key fixedKey(uint8_t first)
{
    uint8_t bytes[32];
    for (uint8_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = uint8_t(first + i);
    return wgengine::Key(bytes);
}

enum class Step : uint8_t {
    Transport,         // the responder seals an IPv4 packet carrying the argument
    TamperedTransport, // the same with one byte flipped: it must not open
    Retransmission,    // the last datagram the responder sent, once more
    Clock,             // moves the clock by argument[0] seconds (times 4) and ticks
    CookieReply,       // a forced initiation answered with a cookie reply
    Encapsulate,       // the engine seals the argument; the responder opens what comes out
    Raw,               // the argument as a datagram
    Rehandshake,       // a forced initiation answered with a response, which is then resent
    Batch,             // fresh, repeated, tampered and raw datagrams as one batch, spread over lanes
    Count
};

void checkResult(const WireguardResult &result)
{
    switch (result.op) {
    case WIREGUARD_DONE:
    case WRITE_TO_NETWORK:
    case WRITE_TO_TUNNEL_IPV4:
    case WRITE_TO_TUNNEL_IPV6:
        return;
    case WIREGUARD_ERROR:
        if (result.size >= WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL && result.size <= WIREGUARD_ERR_INTERNAL)
            return;
        break;
    }
    std::abort();
}

class Script {
public:
    explicit Script(EnginePair &pair) : pair(pair) {}

    void transport(const uint8_t *argument, size_t size, bool tamper)
    {
        std::vector<uint8_t> packet = ipv4Packet(20 + size);
        std::memcpy(packet.data() + 20, argument, size);
        std::vector<uint8_t> datagram = pair.responder->seal(packet);
        if (tamper) {
            const size_t at = size ? argument[0] % datagram.size() : datagram.size() - 1;
            datagram[at] ^= size > 1 ? (argument[1] | 1) : 0x80;
        }
        const WireguardResult result = pair.decapsulate(datagram);
        checkResult(result);
        if (tamper) {
            if (result.op != WIREGUARD_ERROR)
                std::abort(); // a forged datagram opened
            return;
        }
        last = datagram;
        // Right after a handshake, with the clock still, fresh data from the peer must open as sent.
        if (fresh && (result.op != WRITE_TO_TUNNEL_IPV4 || result.size != packet.size()
                      || std::memcmp(pair.out.data(), packet.data(), packet.size()) != 0))
            std::abort();
    }

    void retransmit()
    {
        if (last.empty())
            return;
        const WireguardResult result = pair.decapsulate(last);
        checkResult(result);
        if (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6)
            std::abort(); // a replayed datagram went through twice
    }

    void clock(const uint8_t *argument, size_t size)
    {
        pair.clock.advance(std::chrono::seconds(size ? argument[0] * 4 : 1));
        fresh = false;
        const WireguardResult result = pair.tick();
        checkResult(result);
    }

    void cookieReply()
    {
        fresh = false;
        const std::vector<uint8_t> initiation = pair.output(pair.force());
        if (initiation.size() != wgengine::initiation::kSize)
            return;
        const auto reply = pair.responder->createCookieReply(initiation.data());
        checkResult(pair.decapsulate(std::vector<uint8_t>(reply.begin(), reply.end())));
    }

    void encapsulate(const uint8_t *argument, size_t size)
    {
        std::vector<uint8_t> packet(argument, argument + size);
        const WireguardResult result = pair.encapsulate(packet);
        checkResult(result);
        if (result.op != WRITE_TO_NETWORK)
            return;
        std::vector<uint8_t> payload;
        const std::vector<uint8_t> datagram = pair.output(result);
        pair.responder->open(datagram.data(), datagram.size(), payload);
    }

    void raw(const uint8_t *argument, size_t size)
    {
        checkResult(pair.decapsulate(std::vector<uint8_t>(argument, argument + size)));
    }

    void rehandshake()
    {
        fresh = false;
        const std::vector<uint8_t> initiation = pair.output(pair.force());
        if (initiation.empty() || !pair.answer(initiation))
            return;
        const auto response = pair.responder->createResponse(++pair.responderIndex, pair.clock.monotonic());
        const std::vector<uint8_t> message(response.begin(), response.end());
        const WireguardResult first = pair.decapsulate(message);
        checkResult(first);
        checkResult(pair.decapsulate(message));
        fresh = first.op != WIREGUARD_ERROR;
    }

    // Each argument byte adds one item: a fresh datagram, a repeat of an earlier item, a tampered
    // fresh one, or the rest of the argument as a raw datagram (which ends the batch).
    void batch(const uint8_t *argument, size_t size)
    {
        std::vector<std::vector<uint8_t>> inputs;
        std::vector<bool> tampered;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t kind = argument[i] & 3;
            if (kind == 1 && !inputs.empty()) {
                inputs.push_back(inputs[argument[i] / 4 % inputs.size()]);
                tampered.push_back(tampered[argument[i] / 4 % tampered.size()]);
                continue;
            }
            if (kind == 3) {
                inputs.emplace_back(argument + i + 1, argument + size);
                tampered.push_back(false); // anything: only the checks on every item apply
                break;
            }
            std::vector<uint8_t> datagram = pair.responder->seal(ipv4Packet(20 + argument[i] % 64));
            if (kind == 2)
                datagram[argument[i] % datagram.size()] ^= 0x20;
            inputs.push_back(std::move(datagram));
            tampered.push_back(kind == 2);
        }
        std::vector<std::vector<uint8_t>> outputs(inputs.size(), std::vector<uint8_t>(2048));
        std::vector<WgEngineBatchItem> items;
        for (size_t i = 0; i < inputs.size(); ++i)
            items.push_back({inputs[i].data(), uint32_t(inputs[i].size()), outputs[i].data(), uint32_t(outputs[i].size()), {}});
        pair.tunnel->decapsulateBatch(items.data(), items.size(), true);
        std::vector<uint64_t> openedCounters;
        for (size_t i = 0; i < items.size(); ++i) {
            checkResult(items[i].result);
            const bool opened = items[i].result.op == WRITE_TO_TUNNEL_IPV4 || items[i].result.op == WRITE_TO_TUNNEL_IPV6;
            if (!opened)
                continue;
            if (tampered[i])
                std::abort(); // a forged datagram opened
            const uint64_t counter = wgengine::loadLe64(inputs[i].data() + wgengine::transport::kCounter);
            if (std::find(openedCounters.begin(), openedCounters.end(), counter) != openedCounters.end())
                std::abort(); // one counter went through twice
            openedCounters.push_back(counter);
        }
    }

    bool fresh = true;
    std::vector<uint8_t> last;

private:
    EnginePair &pair;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EnginePair pair(fixedKey(1), fixedKey(101));
    if (pair.handshake().empty())
        std::abort(); // the fixed keys no longer complete a handshake
    Script script(pair);
    size_t at = 0;
    while (at + 2 <= size) {
        const auto step = Step(data[at] % uint8_t(Step::Count));
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t *argument = data + at + 2;
        at += 2 + length;
        switch (step) {
        case Step::Transport: script.transport(argument, length, false); break;
        case Step::TamperedTransport: script.transport(argument, length, true); break;
        case Step::Retransmission: script.retransmit(); break;
        case Step::Clock: script.clock(argument, length); break;
        case Step::CookieReply: script.cookieReply(); break;
        case Step::Encapsulate: script.encapsulate(argument, length); break;
        case Step::Raw: script.raw(argument, length); break;
        case Step::Rehandshake: script.rehandshake(); break;
        case Step::Batch: script.batch(argument, length); break;
        case Step::Count: break;
        }
    }
    return 0;
}
