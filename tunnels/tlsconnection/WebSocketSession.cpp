#include "WebSocketSession.h"

#include "ws_frames.h"
#include "ws_tls.h"

#include <openssl/rand.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

namespace tlsconnection {

namespace {

constexpr int LogLevels = LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER;
static_assert(LogLevels == 1031);
// Queued packets after which a write wakes the service loop again (the first always wakes it).
constexpr size_t WakeInterval = 32;
// Packets one writeable turn sends while the connection takes them without blocking.
constexpr int PacketsPerWriteable = 16;
// The longest reason a WebSocket close frame carries.
constexpr size_t MaxCloseReason = 123;

} // namespace

WebSocketSession::WebSocketSession(Events& events)
    : events(events)
{
    connectCall.session = this;
}

WebSocketSession::~WebSocketSession()
{
    if (isOpen())
        release();
}

bool WebSocketSession::open(Settings const& settings)
{
    // The connection reads its socket itself, so the library keeps no receive buffer for it.
    static const lws_protocols protocols[] = {
        {DataProtocolName, protocolCallback, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    lws_set_log_level(LogLevels, settings.log);
    target = settings.target;

    SSL_CTX* madeTls = wstls::createContext(settings.certificate.data(), settings.certificate.size(),
                                            settings.key.data(), settings.key.size());
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.user = this; // how the callbacks find this session
    struct lws_context* made = madeTls != nullptr ? lws_create_context(&info) : nullptr;
    if (made == nullptr) {
        SSL_CTX_free(madeTls);
        _lws_log(LLL_ERR, "lws init failed\n");
        return false;
    }
    tls = madeTls;
    {
        std::lock_guard lock(guard);
        context = made;
        ring = std::make_unique<PacketRing>();
    }
    lws_sul_schedule(made, 0, &connectCall.entry, onConnectCall, 1);
    return true;
}

int WebSocketSession::service()
{
    return lws_service(context, 0);
}

void WebSocketSession::release()
{
    struct lws_context* destroyed = nullptr;
    {
        std::lock_guard lock(guard);
        destroyed = context;
        context = nullptr;
    }
    // Outside the guard: destroying closes the connection, whose handlers may take it.
    if (destroyed != nullptr)
        lws_context_destroy(destroyed);
    client.reset(); // only one that never reached the library is left
    established = false;
    {
        std::lock_guard lock(guard);
        ring.reset();
    }
    SSL_CTX_free(tls);
    tls = nullptr;
    _lws_log(LLL_USER, "Recources are free\n");
}

bool WebSocketSession::isOpen()
{
    std::lock_guard lock(guard);
    return context != nullptr || ring != nullptr;
}

bool WebSocketSession::hasUnreadBytes() const
{
    int readable = 0;
    return established && client != nullptr
        && ::ioctl(lws_get_socket_fd(client->connection()), FIONREAD, &readable) == 0 && readable > 0;
}

WebSocketSession::WriteResult WebSocketSession::write(const void* packet, size_t length)
{
    if (length > PacketRing::MaxPacketSize) {
        _lws_log(LLL_ERR, "%s: data size too big to fit buffer\n", "ws_write");
        return WriteResult::Refused;
    }
    std::lock_guard lock(guard);
    if (ring == nullptr || !ring->usable())
        return WriteResult::Refused;
    const size_t waiting = ring->queued();
    if (!ring->push(packet, length))
        return WriteResult::RingFull;
    // One wake-up per batch: packets queued behind others are sent by the writeable chain the
    // first one started, which runs until the ring is empty. A wake-up every WakeInterval
    // packets bounds the wait should that chain ever break.
    if (context != nullptr && waiting % WakeInterval == 0)
        lws_cancel_service(context);
    return WriteResult::Queued;
}

void WebSocketSession::stop()
{
    if (stopRequested.exchange(true))
        return;
    std::lock_guard lock(guard);
    if (context != nullptr)
        lws_cancel_service(context);
}

// On the service thread, which alone changes the context field, so it needs no guard to read it.
void WebSocketSession::stopFromLoop()
{
    if (!stopRequested.exchange(true) && context != nullptr)
        lws_cancel_service(context);
}

void WebSocketSession::logPeerClose(const unsigned char* payload, size_t length)
{
    if (payload != nullptr && length >= 2) {
        const int code = (payload[0] << 8) | payload[1];
        _lws_log(LLL_ERR, "Peer init close with reason for shutdown code: %d\n", code);
    }
    if (payload != nullptr && length > 2) {
        char reason[MaxCloseReason + 5] = {};
        std::memcpy(reason, payload + 2, std::min(length - 2, MaxCloseReason));
        _lws_log(LLL_ERR, "Reason for shutdown message: %s\n", reason);
    }
}

int WebSocketSession::protocolCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                       size_t length)
{
    // The connection's opaque user data exists only on a real connection, not on the stand-in
    // the library passes for a cancelled wait; the context's user pointer exists on both.
    auto clientOf = [wsi] { return static_cast<WebSocketClient*>(lws_get_opaque_user_data(wsi)); };
    auto sessionOf = [wsi] { return static_cast<WebSocketSession*>(lws_context_user(lws_get_context(wsi))); };
    switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
        return clientOf() != nullptr && clientOf()->readable() ? 0 : -1;
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
        return clientOf() != nullptr && clientOf()->writeable() ? 0 : -1;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
        if (WebSocketClient* closing = clientOf())
            sessionOf()->connectionClosing(closing);
        return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
        // A packet was queued (or the session is stopping): the established connection sends.
        WebSocketSession* session = sessionOf();
        if (session == nullptr || !session->established || session->client == nullptr)
            return 0;
        return lws_callback_on_writable(session->client->connection()) <= 0 ? 1 : 0;
    }
    default:
        break;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, length);
}

void WebSocketSession::onConnectCall(lws_sorted_usec_list_t* entry)
{
    reinterpret_cast<ConnectCall*>(entry)->session->connect();
}

void WebSocketSession::connect()
{
    client = WebSocketClient::connect(target, tls, context, *this);
    if (client == nullptr) {
        events.connectNotStarted();
        stopFromLoop();
    }
}

void WebSocketSession::connectionClosing(WebSocketClient* closing)
{
    if (closing != client.get())
        return;
    client->closed(stopping());
    client.reset();
}

void WebSocketSession::sendQueued()
{
    bool sent = true;
    {
        std::lock_guard lock(guard);
        if (ring != nullptr && established && client != nullptr)
            sent = sendBatch();
    }
    if (!sent)
        events.sendFailed();
}

// Several queued packets, each its own masked binary message, built back to back and handed to
// the connection in one write; each leaves the ring once copied into its frame. The caller holds
// the guard.
bool WebSocketSession::sendBatch()
{
    size_t length = 0;
    if (ring->front(length) == nullptr)
        return true;
    unsigned char masks[4 * PacketsPerWriteable];
    if (RAND_bytes(masks, sizeof masks) != 1)
        return false;
    size_t used = 0;
    for (int taken = 0; taken < PacketsPerWriteable; ++taken) {
        const unsigned char* packet = ring->front(length);
        if (packet == nullptr)
            break;
        if (frames.size() < used + wsframes::MaxHeaderSize + length)
            frames.resize(used + wsframes::MaxHeaderSize + length);
        used += wsframes::buildFrame(frames.data() + used, wsframes::Binary, packet, length, masks + 4 * taken);
        ring->pop();
    }
    // The connection keeps what the socket does not take at once and sends it before the next
    // writeable turn; a refusal means the connection is going.
    if (!client->send(frames.data(), used))
        return false;
    client->requestWriteable();
    return true;
}

void WebSocketSession::clientFailed(const char* reason)
{
    established = false;
    events.connectionFailed(reason);
    stopFromLoop();
}

void WebSocketSession::clientEstablished()
{
    established = true;
    events.established();
}

void WebSocketSession::clientMessage(const unsigned char* data, size_t length)
{
    if (!events.messageReceived(data, length))
        stopFromLoop();
}

void WebSocketSession::clientPeerClosing(const unsigned char* payload, size_t length)
{
    events.peerClosing();
    logPeerClose(payload, length);
    stopFromLoop();
}

void WebSocketSession::clientWriteable()
{
    sendQueued();
}

void WebSocketSession::clientClosed()
{
    established = false;
    events.closed();
    stopFromLoop();
}

} // namespace tlsconnection
