// An engine tunnel wired in memory to a test responder, on a clock the test moves.
#pragma once

#include "fake_clock.h"
#include "test_responder.h"
#include "tunnel.h"

#include <memory>
#include <vector>

struct EnginePair {
    explicit EnginePair(uint16_t persistentKeepalive = 0, const wgengine::Key &presharedKey = {},
                        const wgengine::Key &responderPresharedKey = {});
    // Fixed private keys instead of fresh ones, for runs that must repeat exactly.
    EnginePair(const wgengine::Key &initiatorKey, const wgengine::Key &responderKey);

    // Completes a handshake started by a forced initiation; returns the engine's confirming datagram.
    std::vector<uint8_t> handshake();
    // Feeds the engine's datagram to the responder and answers it.
    bool answer(const std::vector<uint8_t> &initiation);

    WireguardResult encapsulate(const std::vector<uint8_t> &packet);
    WireguardResult decapsulate(const std::vector<uint8_t> &datagram);
    WireguardResult tick();
    WireguardResult force();
    std::vector<uint8_t> output(const WireguardResult &result) const;

    FakeClock clock;
    wgengine::Key initiatorPrivate;
    wgengine::Key responderPrivate;
    std::unique_ptr<wgengine::Tunnel> tunnel;
    std::unique_ptr<TestResponder> responder;
    std::vector<uint8_t> out = std::vector<uint8_t>(65600);
    uint32_t responderIndex = 0x5000;

private:
    void wire(uint16_t persistentKeepalive, const wgengine::Key &presharedKey,
              const wgengine::Key &responderPresharedKey);
};

std::vector<uint8_t> ipv4Packet(size_t size, uint8_t fill = 0xab);
std::vector<uint8_t> ipv6Packet(size_t size, uint8_t fill = 0xcd);
