#pragma once

#include <vector>

// The small layer between the TLS tunnel and libwebsockets: one client connection that carries
// one IP packet per binary message, a ring of outgoing packets filled by the utun reader and
// drained by the service loop, and the connection's events turned into handler calls. The
// library runs the service loop, its wake-ups and timers and polls the connection's socket; TLS,
// the upgrade and the frames are the layer's own (ws_client). The handlers and the established
// connection are kept process-wide, so only one session may exist at a time.

#include "ws_frames.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace tlsconnection {
class ReceiveBatch;
}
class ws_client;

struct ws_connection {
    struct lws* connection;  // null until established
    struct lws_ring* ring;   // the outgoing packets
    SSL_CTX* tls;            // the client certificate and key, made by ws_init
    ws_client* client;       // the connection's socket, TLS and frames while it exists
};

struct ws_session {
    // First member: the connect call gets only this entry and finds its session from it.
    lws_sorted_usec_list_t connect_entry{};
    struct lws* connection = nullptr;  // the client connection's socket, set by ws_connect
    ws_connection* record = nullptr;
    struct lws_context* context = nullptr;
    bool ignore_tls_errors = false;
    // DER SubjectPublicKeyInfo of the control channel's server certificate: the one key a data
    // server the system does not trust may present. Null: none.
    const char* trusted_server_key = nullptr;
    size_t trusted_server_key_length = 0;
    const char* host = nullptr;
    const char* server_address = nullptr;
    int port = 0;
    std::atomic<bool> stop{false};
    // Where the receive handler collects packets for the device; the loop flushes it.
    tlsconnection::ReceiveBatch* received = nullptr;
    // Guards the record, its ring and, against other threads, the context field.
    std::mutex guard;
};
static_assert(std::is_standard_layout_v<ws_session>, "the connect entry must sit at the session's address");

struct ws_settings {
    const char* certificate;
    const char* key;
    std::uint32_t certificate_length;
    std::uint32_t key_length;
    ws_session* session;
    int (*cb_err)(struct lws* connection, ws_session* session, const char* error);
    void (*cb_recv)(struct lws* connection, ws_session* session, const void* data, size_t length);
    int (*cb_estbl)(struct lws* connection, ws_session* session);
    void (*cb_wrtbl)(struct lws* connection, ws_session* session);
    int (*cb_closed)(struct lws* connection, ws_session* session);
    int (*cb_peer_init_close)(struct lws* connection, ws_session* session, const void* payload, size_t length);
    void (*cb_client_connect)(lws_sorted_usec_list_t* entry);
    int (*cb_do_retry)(struct lws* connection, ws_session* session);
    int (*cb_wait_cancelled)(struct lws* connection, struct lws* remembered);
    void (*cb_log)(int level, const char* line);
};

// One ring element: head room for the library's frame header, the packet, its length.
constexpr size_t ws_element_head_room = 16;
constexpr size_t ws_max_packet_size = 65540;
constexpr size_t ws_element_length_offset = ws_element_head_room + ws_max_packet_size + 4;
constexpr size_t ws_element_size = ws_element_length_offset + sizeof(std::uint64_t);
// Packets the ring holds; the library's ring keeps one slot free, so it is made one larger.
constexpr size_t ws_ring_elements = 256;
// Queued packets after which ws_write wakes the service loop again (the first always wakes it).
constexpr size_t ws_wake_interval = 32;
// Packets one writeable callback sends while the connection takes them without blocking.
constexpr int ws_packets_per_writeable = 16;
static_assert(ws_element_head_room == LWS_PRE, "the frame header must fit in front of the packet");
static_assert(ws_element_size == 65568);

constexpr const char* ws_protocol_name = "data";
constexpr const char* ws_alpn = "sctp";

// Ping after 3 s without a valid message, hang up after 10 s; the retry table is not used to
// reconnect (a closed connection ends the session).
extern const lws_retry_bo_t ws_default_retry;

// Copies the handlers, creates the context and the TLS context with the client certificate and
// schedules the connect call 1 us later in the service loop. Null after logging "lws init failed".
struct lws_context* ws_init(ws_settings const* settings, ws_connection** record);
// Starts the session's client connection (from the connect call, on the service thread); the
// socket's connection, or null when none could be started.
struct lws* ws_connect(ws_session* session);
// Destroys the context, the ring and the record; call on the service thread.
void ws_free(ws_session* session);
// Queues one packet and wakes the service loop when the ring was empty: 1 queued, 0 ring full (dropped), -1 no session,
// record or ring, or a packet longer than ws_max_packet_size.
int ws_write(ws_session* session, void const* packet, size_t length);
// Sets the stop flag once and cancels the service wait.
void ws_disconnect_server(ws_session* session);
// Whether a packet waits in the ring. The caller holds the session's guard.
bool ws_has_queued(ws_connection* record);

// Writes one client frame (FIN, binary, masked with mask) carrying the packet to out, which holds
// ws_frame_header_max + length bytes; returns the frame's size.
constexpr size_t ws_frame_header_max = wsframes::MaxHeaderSize;
size_t ws_build_binary_frame(unsigned char* out, const unsigned char* packet, size_t length, const unsigned char mask[4]);
// Sends up to count queued packets, each its own binary message, as client frames built back to back
// in `scratch` and handed to the connection in one write; returns how many were sent, -1 when the
// connection failed (those packets are dropped). The caller holds the session's guard.
int ws_send_ring_batch_to_wsi(ws_connection* record, std::vector<unsigned char>& scratch, int count);

int ws_default_client_closed(struct lws* connection, ws_session* session);
int ws_default_client_peer_init_close(struct lws* connection, ws_session* session, void const* payload, size_t length);
int ws_default_client_wait_cancelled(struct lws* connection, struct lws* remembered);

int ws_protocol_callback(struct lws* connection, enum lws_callback_reasons reason, void* user, void* in, size_t length);
