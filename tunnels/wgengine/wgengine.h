/* C interface of our userspace WireGuard protocol engine.
 *
 * Every packet operation writes into a buffer the caller supplies and returns what to do with it.
 * All calls on one tunnel are serialised by the tunnel's own lock, so several threads may share
 * a handle without a lock of their own; only the batch calls seal and open outside it. */
#ifndef KAVRO_WGENGINE_H
#define KAVRO_WGENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A Curve25519 key, private or public. */
typedef struct X25519Key {
    uint8_t key[32];
} X25519Key;

typedef struct WireguardStats {
    int64_t time_since_last_handshake; /* seconds, -1 before the first handshake */
    uint64_t tx_bytes;                 /* whole datagrams sent to the peer, handshakes included */
    uint64_t rx_bytes;                 /* whole datagrams accepted from the peer */
    float estimated_loss;              /* 0..1: the peer's counters on the current keys that never arrived */
    int32_t estimated_rtt;             /* milliseconds, initiation to response of the last handshake; -1 without one */
} WireguardStats;

enum WireguardResultOp {
    WIREGUARD_DONE = 0,          /* nothing to do */
    WRITE_TO_NETWORK = 1,        /* send the first `size` bytes of the output to the peer */
    WIREGUARD_ERROR = 2,         /* `size` holds a WireguardErrorCode */
    WRITE_TO_TUNNEL_IPV4 = 4,    /* write the IPv4 packet in the output to the tunnel */
    WRITE_TO_TUNNEL_IPV6 = 6     /* write the IPv6 packet in the output to the tunnel */
};

enum WireguardErrorCode {
    WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL = 1,
    WIREGUARD_ERR_INVALID_PACKET = 2,
    WIREGUARD_ERR_WRONG_INDEX = 3,
    WIREGUARD_ERR_INVALID_MAC = 4,
    WIREGUARD_ERR_INVALID_AEAD = 5,
    WIREGUARD_ERR_REPLAYED = 6,
    WIREGUARD_ERR_UNEXPECTED_PACKET = 7,
    WIREGUARD_ERR_NO_SESSION = 8,
    WIREGUARD_ERR_CONNECTION_EXPIRED = 9,
    WIREGUARD_ERR_UNDER_LOAD = 10,
    WIREGUARD_ERR_INTERNAL = 11
};

typedef struct WireguardResult {
    uint32_t op;   /* enum WireguardResultOp */
    uint64_t size;
} WireguardResult;

typedef struct WgEngineTunnel WgEngineTunnel;

/* What a transport message adds to the packet it carries: header, counter and tag. */
#define WGENGINE_TRANSPORT_OVERHEAD 32
/* The most sealing adds to a packet: that overhead and the padding to 16 bytes. */
#define WGENGINE_MAX_SEALED_GROWTH (WGENGINE_TRANSPORT_OVERHEAD + 15)
/* Session keys this old are refused: a tunnel whose last handshake is older carries nothing. */
#define WGENGINE_REJECT_AFTER_SECONDS 180

X25519Key wgengine_generate_private_key(void);
X25519Key wgengine_public_key(X25519Key private_key);

/* Base64 text of a key (44 characters), owned by the engine: release it with
 * wgengine_free_key_text. Null on failure. */
char *wgengine_key_to_base64(X25519Key key);
void wgengine_free_key_text(char *text);

/* Null when a key text is not accepted (bad base64, wrong length, or a key whose shared
 * secret would be all zeros). preshared_key may be null. */
WgEngineTunnel *wgengine_tunnel_new(const char *private_key_base64,
                                    const char *peer_public_key_base64,
                                    const char *preshared_key_base64,
                                    uint16_t persistent_keepalive_seconds,
                                    uint32_t index);
void wgengine_tunnel_free(WgEngineTunnel *tunnel);

/* One outgoing IP packet. */
WireguardResult wgengine_encapsulate(WgEngineTunnel *tunnel, const uint8_t *packet, uint32_t length,
                                     uint8_t *out, uint32_t capacity);
/* One received UDP datagram. */
WireguardResult wgengine_decapsulate(WgEngineTunnel *tunnel, const uint8_t *datagram, uint32_t length,
                                     uint8_t *out, uint32_t capacity);
/* One packet or datagram of a batch: the input, where its output goes, and (filled by the call)
 * what to do with that output. */
typedef struct WgEngineBatchItem {
    const uint8_t *input;
    uint32_t input_length;
    uint8_t *output;
    uint32_t output_capacity;
    WireguardResult result;
} WgEngineBatchItem;

/* A batch with fewer items than this stays on the calling thread even when falling behind. */
#define WGENGINE_MIN_SPREAD_BATCH 16

/* The size of the transport message that carries a packet of this length. */
uint32_t wgengine_transport_size(uint32_t packet_length);
/* Each item as wgengine_encapsulate / wgengine_decapsulate would do it, one after the other.
 * With `falling_behind` set (the caller knows more input already waits behind this batch) a
 * large batch of transport data is sealed or opened on several cores at once, its counters
 * still taken and checked in the items' order; otherwise the other cores' wake-ups would cost
 * more than they save. Decapsulation takes one batch at a time; up to WGENGINE_SEALING_CALLERS
 * encapsulation batches (the readers of a multi-queue device) seal at once, only the first of
 * them spread, each taking its counters in one piece. */
#define WGENGINE_SEALING_CALLERS 4
void wgengine_encapsulate_batch(WgEngineTunnel *tunnel, WgEngineBatchItem *items, size_t count, int falling_behind);
void wgengine_decapsulate_batch(WgEngineTunnel *tunnel, WgEngineBatchItem *items, size_t count, int falling_behind);

/* Runs the timers: handshake retries, keep-alives, expiry. Call when wgengine_next_tick_ms says
 * (or about every 100 ms, which does the same). */
WireguardResult wgengine_tick(WgEngineTunnel *tunnel, uint8_t *out, uint32_t capacity);
/* Milliseconds until wgengine_tick next has something to do (rounded up; 0 when that is now),
 * or -1 while no timer is armed. A caller that sleeps until then also sets a timer listener:
 * packets and handshakes can bring that time forward. */
int64_t wgengine_next_tick_ms(WgEngineTunnel *tunnel);
/* Called once each time the time last given by wgengine_next_tick_ms moves earlier, on the thread
 * whose call moved it and under the tunnel's lock: it may only wake the sleeper (for instance
 * write to an eventfd), never call into the engine. A null listener removes it. */
void wgengine_set_timer_listener(WgEngineTunnel *tunnel, void (*listener)(void *context), void *context);
/* Called once each time a handshake completes and a new session is up, on the thread whose
 * call brought the peer's response and under the tunnel's lock: as the timer listener, it may
 * only wake or notify someone else, never call into the engine. A null listener removes it. */
void wgengine_set_session_listener(WgEngineTunnel *tunnel, void (*listener)(void *context), void *context);
/* Sends a new initiation, except while one younger than REKEY_TIMEOUT (5 s) awaits its answer. */
WireguardResult wgengine_force_handshake(WgEngineTunnel *tunnel, uint8_t *out, uint32_t capacity);
WireguardStats wgengine_stats(WgEngineTunnel *tunnel);

#ifdef __cplusplus
}
#endif

#endif
