#include "ws_client.h"
#include "ws_state.h"

// The protocol callback of "data" drives the client connection with the library's events on
// its socket; the connection's reports become calls of the session's handlers.

namespace {

// The callback's way to end the session: ws_disconnect_server's rule without its guard, which
// the service thread does not need for the context it runs.
void stopFromCallback(struct lws* connection, ws_session* session)
{
    if (session != nullptr && !session->stop.exchange(true) && connection != nullptr)
        lws_cancel_service(lws_get_context(connection));
}

void forgetConnection(ws_session* session)
{
    // The record is freed only on this thread, so its connection field needs no guard here.
    ws_detail::remembered() = nullptr;
    if (session != nullptr && session->record != nullptr)
        session->record->connection = nullptr;
}

ws_client* clientOf(ws_session* session, struct lws* connection)
{
    if (session == nullptr || session->record == nullptr || session->record->client == nullptr)
        return nullptr;
    ws_client* client = session->record->client;
    return client->connection() == connection ? client : nullptr;
}

} // namespace

namespace ws_detail {

void reportFailure(struct lws* connection, ws_session* session, const char* error)
{
    forgetConnection(session);
    if (handlers().cb_err != nullptr && handlers().cb_err(connection, session, error) != 0)
        stopFromCallback(connection, session);
}

int reportEstablished(struct lws* connection, ws_session* session)
{
    remembered() = connection;
    return handlers().cb_estbl != nullptr ? handlers().cb_estbl(connection, session) : 0;
}

void reportMessage(struct lws* connection, ws_session* session, const void* data, size_t length)
{
    if (handlers().cb_recv != nullptr)
        handlers().cb_recv(connection, session, data, length);
}

void reportPeerClose(struct lws* connection, ws_session* session, const void* payload, size_t length)
{
    if (handlers().cb_peer_init_close != nullptr && handlers().cb_peer_init_close(connection, session, payload, length) != 0)
        stopFromCallback(connection, session);
}

void reportWriteable(struct lws* connection, ws_session* session)
{
    if (handlers().cb_wrtbl != nullptr)
        handlers().cb_wrtbl(connection, session);
}

void reportClosed(struct lws* connection, ws_session* session)
{
    forgetConnection(session);
    if (handlers().cb_closed != nullptr && handlers().cb_closed(connection, session) != 0)
        stopFromCallback(connection, session);
}

} // namespace ws_detail

int ws_protocol_callback(struct lws* connection, enum lws_callback_reasons reason, void* user, void* in, size_t length)
{
    auto const& handlers = ws_detail::handlers();
    ws_session* session = handlers.session;

    switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
        if (ws_client* client = clientOf(session, connection))
            return client->readable() ? 0 : -1;
        return -1;
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
        if (ws_client* client = clientOf(session, connection))
            return client->writeable() ? 0 : -1;
        return -1;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
        if (ws_client* client = clientOf(session, connection)) {
            client->closed();
            session->record->client = nullptr;
            delete client;
        }
        return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        return handlers.cb_wait_cancelled != nullptr ? handlers.cb_wait_cancelled(connection, ws_detail::remembered())
                                                     : 0;
    default:
        break;
    }
    return lws_callback_http_dummy(connection, reason, user, in, length);
}
