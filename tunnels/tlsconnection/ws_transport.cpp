#include "ws_transport.h"
#include "ws_client.h"
#include "ws_frames.h"
#include "ws_state.h"
#include "ws_tls.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t RetryTableMs[] = {1000, 2000, 3000, 4000, 5000};
constexpr int LogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;
static_assert(LogLevels == 1031);

// Process-wide: the handlers of the one session and its established connection.
ws_settings handlers{};
struct lws* rememberedConnection = nullptr;

// The connection reads its socket itself, so the library keeps no receive buffer for it.
lws_protocols protocols[] = {
    {ws_protocol_name, nullptr, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

namespace ws_detail {
ws_settings const& handlers()
{
    return ::handlers;
}
struct lws*& remembered()
{
    return rememberedConnection;
}
} // namespace ws_detail

const lws_retry_bo_t ws_default_retry = {
    RetryTableMs,
    static_cast<uint16_t>(sizeof RetryTableMs / sizeof RetryTableMs[0]),
    5,  // conceal count
    3,  // seconds without a valid message before a ping
    10, // seconds without a valid message before hanging up
    20, // jitter percent
};

struct lws_context* ws_init(ws_settings const* settings, ws_connection** record)
{
    handlers = *settings;
    lws_set_log_level(LogLevels, settings->cb_log);
    protocols[0].callback = ws_protocol_callback;

    SSL_CTX* tls = wstls::createContext(settings->certificate, settings->certificate_length, settings->key,
                                        settings->key_length);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;

    struct lws_context* context = tls != nullptr ? lws_create_context(&info) : nullptr;
    if (context == nullptr) {
        SSL_CTX_free(tls);
        _lws_log(LLL_ERR, "lws init failed\n");
        return nullptr;
    }

    auto* created = new ws_connection{nullptr, lws_ring_create(ws_element_size, ws_ring_elements + 1, nullptr), tls,
                                      nullptr};
    {
        std::lock_guard lock(settings->session->guard);
        *record = created;
    }
    lws_sul_schedule(context, 0, &settings->session->connect_entry, settings->cb_client_connect, 1);
    return context;
}

void ws_free(ws_session* session)
{
    if (session != nullptr) {
        struct lws_context* context = nullptr;
        {
            std::lock_guard lock(session->guard);
            context = session->context;
            session->context = nullptr;
        }
        // Outside the guard: destroying closes the connection, whose handlers may take it.
        if (context != nullptr)
            lws_context_destroy(context);
        {
            std::lock_guard lock(session->guard);
            if (session->record != nullptr) {
                if (session->record->ring != nullptr)
                    lws_ring_destroy(session->record->ring);
                delete session->record->client; // only one that never reached the library is left
                SSL_CTX_free(session->record->tls);
                delete session->record;
                session->record = nullptr;
            }
        }
        session->connection = nullptr;
    }
    rememberedConnection = nullptr;
    _lws_log(LLL_USER, "Recources are free\n");
}

int ws_write(ws_session* session, void const* packet, size_t length)
{
    if (session == nullptr)
        return -1;
    if (length > ws_max_packet_size) {
        _lws_log(LLL_ERR, "%s: data size too big to fit buffer\n", "ws_write");
        return -1;
    }
    std::lock_guard lock(session->guard);
    if (session->record == nullptr || session->record->ring == nullptr)
        return -1;
    struct lws_ring* ring = session->record->ring;
    const size_t free = lws_ring_get_count_free_elements(ring);
    if (free == 0)
        return 0;
    const size_t waiting = ws_ring_elements - free;
    // Written in place: whole elements only, so the free space at the head is one element.
    void* start = nullptr;
    size_t room = 0;
    lws_ring_next_linear_insert_range(ring, &start, &room);
    if (start == nullptr || room < ws_element_size)
        return 0;
    auto* element = static_cast<unsigned char*>(start);
    std::memcpy(element + ws_element_head_room, packet, length);
    const std::uint64_t length64 = length;
    std::memcpy(element + ws_element_length_offset, &length64, sizeof length64);
    lws_ring_bump_head(ring, ws_element_size);
    // One wake-up per batch: packets queued behind others are sent by the writeable chain the
    // first one started, which runs until the ring is empty. A wake-up every ws_wake_interval
    // packets bounds the wait should that chain ever break.
    if (session->context != nullptr && waiting % ws_wake_interval == 0)
        lws_cancel_service(session->context);
    return 1;
}

struct lws* ws_connect(ws_session* session)
{
    if (session == nullptr || session->record == nullptr || session->context == nullptr)
        return nullptr;
    ws_client* client = ws_client::connect(session, session->record->tls, session->context);
    if (client == nullptr)
        return nullptr;
    session->record->client = client;
    session->connection = client->connection();
    return session->connection;
}

void ws_disconnect_server(ws_session* session)
{
    if (session == nullptr || session->stop.exchange(true))
        return;
    std::lock_guard lock(session->guard);
    if (session->context != nullptr)
        lws_cancel_service(session->context);
}

bool ws_has_queued(ws_connection* record)
{
    return record != nullptr && record->ring != nullptr && lws_ring_get_element(record->ring, nullptr) != nullptr;
}

size_t ws_build_binary_frame(unsigned char* out, const unsigned char* packet, size_t length, const unsigned char mask[4])
{
    return wsframes::buildFrame(out, wsframes::Binary, packet, length, mask);
}

int ws_send_ring_batch_to_wsi(ws_connection* record, std::vector<unsigned char>& scratch, int count)
{
    if (record == nullptr || record->ring == nullptr || record->connection == nullptr || record->client == nullptr)
        return 0;
    unsigned char masks[4 * ws_packets_per_writeable];
    count = std::min(count, ws_packets_per_writeable);
    if (RAND_bytes(masks, sizeof masks) != 1)
        return -1;
    size_t used = 0;
    int taken = 0;
    // Each packet is copied into its frame and leaves the ring at once.
    for (; taken < count; ++taken) {
        const auto* element = static_cast<const unsigned char*>(lws_ring_get_element(record->ring, nullptr));
        if (element == nullptr)
            break;
        std::uint64_t length = 0;
        std::memcpy(&length, element + ws_element_length_offset, sizeof length);
        if (scratch.size() < used + ws_frame_header_max + length)
            scratch.resize(used + ws_frame_header_max + length);
        used += ws_build_binary_frame(scratch.data() + used, element + ws_element_head_room, length, masks + 4 * taken);
        lws_ring_consume(record->ring, nullptr, nullptr, 1);
    }
    if (taken == 0)
        return 0;
    // The connection keeps what the socket does not take at once and sends it before the next
    // writeable callback; a refusal means the connection is going.
    if (!record->client->send(scratch.data(), used))
        return -1;
    record->client->requestWriteable();
    return taken;
}

int ws_default_client_closed(struct lws* connection, ws_session* session)
{
    return handlers.cb_do_retry != nullptr ? handlers.cb_do_retry(connection, session) : 1;
}

int ws_default_client_peer_init_close(struct lws* connection, ws_session* session, void const* payload, size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(payload);
    if (bytes != nullptr && length >= 2) {
        const int code = (bytes[0] << 8) | bytes[1];
        _lws_log(LLL_ERR, "Peer init close with reason for shutdown code: %d\n", code);
    }
    if (bytes != nullptr && length > 2) {
        constexpr size_t MaxReason = 123; // the WebSocket limit for a close reason
        char reason[128] = {};
        std::memcpy(reason, bytes + 2, std::min(length - 2, MaxReason));
        _lws_log(LLL_ERR, "Reason for shutdown message: %s\n", reason);
    }
    return 1;
}

int ws_default_client_wait_cancelled(struct lws* connection, struct lws* remembered)
{
    if (remembered == nullptr)
        return 0;
    return lws_callback_on_writable(remembered) <= 0 ? 1 : 0;
}
