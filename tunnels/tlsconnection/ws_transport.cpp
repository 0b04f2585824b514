#include "ws_transport.h"
#include "ws_state.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t RetryTableMs[] = {1000, 2000, 3000, 4000, 5000};
constexpr int LogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;
static_assert(LogLevels == 1031);
constexpr long NoTls13 = 0x20000000; // SSL_OP_NO_TLSv1_3
// The service thread's read buffer (the library's default is 4 KiB): one read takes a whole TLS
// record, about eleven packets, instead of two or three.
constexpr unsigned int ReadBufferSize = 64 * 1024;

// Process-wide: the handlers of the one session and its established connection.
ws_settings handlers{};
struct lws* rememberedConnection = nullptr;

// The message buffer holds the largest packet, so every single-frame message arrives in one piece.
lws_protocols protocols[] = {
    {ws_protocol_name, nullptr, 0, ws_max_packet_size, 0, nullptr, 0},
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

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.client_ssl_cert_mem = settings->certificate;
    info.client_ssl_cert_mem_len = settings->certificate_length;
    info.client_ssl_key_mem = settings->key;
    info.client_ssl_key_mem_len = settings->key_length;
    info.ssl_options_set = NoTls13;
    info.pt_serv_buf_size = ReadBufferSize;

    struct lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
        _lws_log(LLL_ERR, "lws init failed\n");
        return nullptr;
    }

    auto* created = new ws_connection{nullptr, lws_ring_create(ws_element_size, ws_ring_elements + 1, nullptr)};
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
    size_t at = 0;
    out[at++] = 0x82; // FIN, binary
    if (length < 126) {
        out[at++] = static_cast<unsigned char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        out[at++] = 0x80 | 126;
        out[at++] = static_cast<unsigned char>(length >> 8);
        out[at++] = static_cast<unsigned char>(length);
    } else {
        out[at++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[at++] = static_cast<unsigned char>(std::uint64_t(length) >> shift);
    }
    std::memcpy(out + at, mask, 4);
    at += 4;
    for (size_t i = 0; i < length; ++i)
        out[at + i] = packet[i] ^ mask[i & 3];
    return at + length;
}

int ws_send_ring_batch_to_wsi(ws_connection* record, std::vector<unsigned char>& scratch, int count)
{
    if (record == nullptr || record->ring == nullptr || record->connection == nullptr)
        return 0;
    unsigned char masks[4 * ws_packets_per_writeable];
    count = std::min(count, ws_packets_per_writeable);
    if (lws_get_random(lws_get_context(record->connection), masks, sizeof masks) != sizeof masks)
        return -1;
    size_t used = LWS_PRE;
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
    // The library keeps what the socket does not take at once and sends it before the next
    // writeable callback, as for its own frames; a refusal means the connection is going.
    const size_t frames = used - LWS_PRE;
    const int written = lws_write(record->connection, scratch.data() + LWS_PRE, frames, LWS_WRITE_RAW);
    if (written < 0 || static_cast<size_t>(written) < frames)
        return -1;
    lws_callback_on_writable(record->connection);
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
