// The C interface over wgengine::Tunnel.
#include "wgengine.h"

#include "crypto.h"
#include "key_text.h"
#include "messages.h"
#include "protocol_constants.h"
#include "tunnel.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

static_assert(WGENGINE_TRANSPORT_OVERHEAD == wgengine::transport::kOverhead);
// Padding adds at most one byte less than the multiple. With 32 bytes of overhead and a multiple
// of 16, a 17-byte packet is padded to 32 and sealed to 64, a growth of 47.
static_assert(WGENGINE_MAX_SEALED_GROWTH == wgengine::transport::kOverhead + wgengine::transport::kPaddingMultiple - 1);
static_assert(std::chrono::seconds(WGENGINE_REJECT_AFTER_SECONDS) == wgengine::kRejectAfterTime);

// Gives C callers an opaque handle. tunnel is non-null in every handle made by
// wgengine_tunnel_new, so the calls below check only the handle.
struct WgEngineTunnel {
    std::unique_ptr<wgengine::Tunnel> tunnel;
};

namespace {

WireguardResult invalidHandle()
{
    return {WIREGUARD_ERROR, WIREGUARD_ERR_INTERNAL};
}

// Gives every item a result, so a caller that reads them after a null handle does not find old
// values.
void refuseBatch(WgEngineBatchItem *items, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        items[i].result = invalidHandle();
}

}  // namespace

extern "C" {

// The result stays all zeros when generation fails, and nothing else reports it, so the caller has
// to check for that.
X25519Key wgengine_generate_private_key(void)
{
    X25519Key result{};
    wgengine::Key key;
    if (wgengine::crypto::generatePrivateKey(key))
        std::memcpy(result.key, key.data(), sizeof result.key);
    return result;
}

X25519Key wgengine_public_key(X25519Key private_key)
{
    X25519Key result{};
    wgengine::Key key(private_key.key);
    // Wipes only this call's copy, after it has been taken into key; the argument came by value
    // and the caller still has its own to clear.
    OPENSSL_cleanse(private_key.key, sizeof private_key.key);
    wgengine::PublicKey publicKey;
    if (wgengine::crypto::derivePublicKey(key, publicKey))
        std::memcpy(result.key, publicKey.data(), sizeof result.key);
    return result;
}

// Returns null when memory runs out. Otherwise the caller owns the text and must give it back
// through wgengine_free_key_text, which wipes it first. A 32-byte key makes 44 base64 characters,
// plus the terminator.
char *wgengine_key_to_base64(X25519Key key)
{
    char *text = static_cast<char *>(std::malloc(wgengine::kKeyTextLength + 1));
    if (text)
        wgengine::encodeKey(key.key, text);
    OPENSSL_cleanse(key.key, sizeof key.key);
    return text;
}

void wgengine_free_key_text(char *text)
{
    if (!text)
        return;
    // The length is found by strlen, so the text must still be terminated and unshortened, or part
    // of the key stays in memory.
    OPENSSL_cleanse(text, std::strlen(text));
    std::free(text);
}

WgEngineTunnel *wgengine_tunnel_new(const char *private_key_base64, const char *peer_public_key_base64,
                                    const char *preshared_key_base64, uint16_t persistent_keepalive_seconds,
                                    uint32_t index)
{
    wgengine::Tunnel::Config config;
    config.persistentKeepaliveSeconds = persistent_keepalive_seconds;
    config.index = index;
    // Any key that does not decode gives a null handle. A null preshared key is allowed and leaves
    // the config's default in place.
    if (!wgengine::decodeKey(private_key_base64, config.privateKey.data())
        || !wgengine::decodeKey(peer_public_key_base64, config.peerPublicKey.data())
        || (preshared_key_base64 && !wgengine::decodeKey(preshared_key_base64, config.presharedKey.data())))
        return nullptr;
    // No clock is passed, so the tunnel runs on SystemClock, which wgengine_next_tick_ms relies on
    // when it subtracts times.
    auto tunnel = wgengine::Tunnel::create(config);
    if (!tunnel)
        return nullptr;
    return new WgEngineTunnel{std::move(tunnel)};
}

// Accepts null. No other call on this handle may be running or follow, as the tunnel's mutex is
// destroyed with it.
void wgengine_tunnel_free(WgEngineTunnel *tunnel)
{
    delete tunnel;
}

WireguardResult wgengine_encapsulate(WgEngineTunnel *tunnel, const uint8_t *packet, uint32_t length, uint8_t *out,
                                     uint32_t capacity)
{
    return tunnel ? tunnel->tunnel->encapsulate(packet, length, out, capacity) : invalidHandle();
}

WireguardResult wgengine_decapsulate(WgEngineTunnel *tunnel, const uint8_t *datagram, uint32_t length, uint8_t *out,
                                     uint32_t capacity)
{
    return tunnel ? tunnel->tunnel->decapsulate(datagram, length, out, capacity) : invalidHandle();
}

// Lets callers size an output buffer before sealing, using the same calculation that the tunnel
// checks the capacity against.
uint32_t wgengine_transport_size(uint32_t packet_length)
{
    return uint32_t(wgengine::Keypair::transportSize(packet_length));
}

void wgengine_encapsulate_batch(WgEngineTunnel *tunnel, WgEngineBatchItem *items, size_t count, int falling_behind)
{
    if (tunnel)
        tunnel->tunnel->encapsulateBatch(items, count, falling_behind != 0);
    else
        refuseBatch(items, count);
}

void wgengine_decapsulate_batch(WgEngineTunnel *tunnel, WgEngineBatchItem *items, size_t count, int falling_behind)
{
    if (tunnel)
        tunnel->tunnel->decapsulateBatch(items, count, falling_behind != 0);
    else
        refuseBatch(items, count);
}

WireguardResult wgengine_tick(WgEngineTunnel *tunnel, uint8_t *out, uint32_t capacity)
{
    return tunnel ? tunnel->tunnel->tick(out, capacity) : invalidHandle();
}

// Returns -1 when no timer is armed or the handle is null, 0 when a tick is already due, and
// otherwise the milliseconds to wait.
int64_t wgengine_next_tick_ms(WgEngineTunnel *tunnel)
{
    if (!tunnel)
        return -1;
    // Asked before the clock is read for the answer, so the answer never ends before the deadline.
    const wgengine::Duration now = wgengine::SystemClock::instance().monotonic();
    const std::optional<wgengine::Duration> next = tunnel->tunnel->nextTick();
    if (!next)
        return -1;
    if (*next <= now)
        return 0;
    // Rounded up, since a tick made too early would find nothing to do: 1.2 ms becomes 2.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return int64_t(wait);
}

void wgengine_set_timer_listener(WgEngineTunnel *tunnel, void (*listener)(void *context), void *context)
{
    if (tunnel)
        tunnel->tunnel->setTimerListener(listener, context);
}

void wgengine_set_session_listener(WgEngineTunnel *tunnel, void (*listener)(void *context), void *context)
{
    if (tunnel)
        tunnel->tunnel->setSessionListener(listener, context);
}

WireguardResult wgengine_force_handshake(WgEngineTunnel *tunnel, uint8_t *out, uint32_t capacity)
{
    return tunnel ? tunnel->tunnel->forceHandshake(out, capacity) : invalidHandle();
}

WireguardStats wgengine_stats(WgEngineTunnel *tunnel)
{
    // The same values that a new tunnel reports before its first handshake, with -1 for the
    // unknown handshake age and round trip.
    if (!tunnel)
        return WireguardStats{-1, 0, 0, 0.0f, -1};
    return tunnel->tunnel->stats();
}

}  // extern "C"
