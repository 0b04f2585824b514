/*
 * Joins an engine tunnel, as initiator, to a TestResponder by passing datagrams as byte vectors,
 * without sockets. The constructors settle the private keys, then wire() builds both ends from
 * them. The tunnel calls share the buffer out, so output() must copy a result before the next call
 * overwrites it.
 */
#include "engine_pair.h"

#include <stdexcept>

using namespace wgengine;

EnginePair::EnginePair(uint16_t persistentKeepalive, const Key &presharedKey, const Key &responderPresharedKey)
{
    if (!crypto::generatePrivateKey(initiatorPrivate) || !crypto::generatePrivateKey(responderPrivate))
        throw std::runtime_error("key generation failed");
    wire(persistentKeepalive, presharedKey, responderPresharedKey);
}

EnginePair::EnginePair(const Key &initiatorKey, const Key &responderKey)
    : initiatorPrivate(initiatorKey), responderPrivate(responderKey)
{
    wire(0, {}, {});
}

// Each end gets its own private key and the other's public key. The preshared keys are separate,
// so a test can make them differ.
void EnginePair::wire(uint16_t persistentKeepalive, const Key &presharedKey, const Key &responderPresharedKey)
{
    PublicKey initiatorPublic, responderPublic;
    crypto::derivePublicKey(initiatorPrivate, initiatorPublic);
    crypto::derivePublicKey(responderPrivate, responderPublic);
    Tunnel::Config config;
    config.privateKey = initiatorPrivate;
    config.peerPublicKey = responderPublic;
    config.presharedKey = presharedKey;
    config.persistentKeepaliveSeconds = persistentKeepalive;
    config.index = 0x123;
    tunnel = Tunnel::create(config, clock);
    responder = std::make_unique<TestResponder>(responderPrivate, initiatorPublic, responderPresharedKey);
}

// Returns nothing if no initiation was produced or the responder rejects it. The index is raised
// first, so the first response uses 0x5001.
std::vector<uint8_t> EnginePair::handshake()
{
    const WireguardResult initiation = force();
    if (initiation.op != WRITE_TO_NETWORK || !answer(output(initiation)))
        return {};
    const auto response = responder->createResponse(++responderIndex, clock.monotonic());
    return output(decapsulate(std::vector<uint8_t>(response.begin(), response.end())));
}

bool EnginePair::answer(const std::vector<uint8_t> &initiation)
{
    return responder->consumeInitiation(initiation.data(), initiation.size());
}

WireguardResult EnginePair::encapsulate(const std::vector<uint8_t> &packet)
{
    return tunnel->encapsulate(packet.data(), packet.size(), out.data(), out.size());
}

WireguardResult EnginePair::decapsulate(const std::vector<uint8_t> &datagram)
{
    return tunnel->decapsulate(datagram.data(), datagram.size(), out.data(), out.size());
}

WireguardResult EnginePair::tick()
{
    return tunnel->tick(out.data(), out.size());
}

WireguardResult EnginePair::force()
{
    return tunnel->forceHandshake(out.data(), out.size());
}

std::vector<uint8_t> EnginePair::output(const WireguardResult &result) const
{
    if (result.op == WIREGUARD_DONE || result.op == WIREGUARD_ERROR)
        return {};
    return std::vector<uint8_t>(out.begin(), out.begin() + long(result.size));
}

// 0x45 means version 4 with a 20-byte header. The total length is big-endian: 1420 is stored as
// 0x05, 0x8c. The other header bytes keep the fill value, checksum included.
std::vector<uint8_t> ipv4Packet(size_t size, uint8_t fill)
{
    std::vector<uint8_t> packet(size, fill);
    packet[0] = 0x45;
    packet[2] = uint8_t(size >> 8);
    packet[3] = uint8_t(size);
    return packet;
}

// The length field leaves out the 40-byte header: size 1420 stores 1380, as 0x05, 0x64. Below 40
// the subtraction would wrap.
std::vector<uint8_t> ipv6Packet(size_t size, uint8_t fill)
{
    std::vector<uint8_t> packet(size, fill);
    packet[0] = 0x60;
    packet[4] = uint8_t((size - 40) >> 8);
    packet[5] = uint8_t(size - 40);
    return packet;
}
