#include "ws_state.h"

#include <vector>

// The protocol callback of "data": the library's events become calls of the session's handlers.

namespace {

// The callback's way to end the session: ws_disconnect_server's rule without its guard, which
// the service thread does not need for the context it runs.
void stopFromCallback(struct lws* connection, ws_session* session)
{
    if (session != nullptr && !session->stop.exchange(true))
        lws_cancel_service(lws_get_context(connection));
}

void forgetConnection(ws_session* session)
{
    // The record is freed only on this thread, so its connection field needs no guard here.
    ws_detail::remembered() = nullptr;
    if (session != nullptr && session->record != nullptr)
        session->record->connection = nullptr;
}

// The library hands over a message in pieces when it spans frames or exceeds its receive
// buffer; the handler gets whole messages, each one packet. Used only on the service thread.
std::vector<unsigned char> pendingMessage;

void receive(struct lws* connection, ws_session* session, void* in, size_t length)
{
    auto const& handlers = ws_detail::handlers();
    const bool complete = lws_is_final_fragment(connection) && lws_remaining_packet_payload(connection) == 0;
    if (pendingMessage.empty() && complete) {
        if (handlers.cb_recv != nullptr)
            handlers.cb_recv(connection, session, in, length);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(in);
    // A message too large for one packet is not kept; its last piece ends the discard.
    if (pendingMessage.size() + length <= ws_max_packet_size)
        pendingMessage.insert(pendingMessage.end(), bytes, bytes + length);
    else
        pendingMessage.assign(ws_max_packet_size + 1, 0);
    if (!complete)
        return;
    if (pendingMessage.size() <= ws_max_packet_size && handlers.cb_recv != nullptr)
        handlers.cb_recv(connection, session, pendingMessage.data(), pendingMessage.size());
    pendingMessage.clear();
}

} // namespace

int ws_protocol_callback(struct lws* connection, enum lws_callback_reasons reason, void* user, void* in, size_t length)
{
    auto const& handlers = ws_detail::handlers();
    auto* session = static_cast<ws_session*>(user);

    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        forgetConnection(session);
        if (handlers.cb_err != nullptr && handlers.cb_err(connection, session, static_cast<const char*>(in)) != 0)
            stopFromCallback(connection, session);
        return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        ws_detail::remembered() = connection;
        pendingMessage.clear();
        if (handlers.cb_estbl != nullptr)
            return handlers.cb_estbl(connection, session);
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        receive(connection, session, in, length);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (handlers.cb_wrtbl != nullptr)
            handlers.cb_wrtbl(connection, session);
        break;
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
        const int answer =
            handlers.cb_peer_init_close != nullptr ? handlers.cb_peer_init_close(connection, session, in, length) : 0;
        if (answer != 0)
            stopFromCallback(connection, session);
        return answer;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        return handlers.cb_wait_cancelled != nullptr ? handlers.cb_wait_cancelled(connection, ws_detail::remembered())
                                                     : 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
        forgetConnection(session);
        if (handlers.cb_closed != nullptr && handlers.cb_closed(connection, session) != 0)
            stopFromCallback(connection, session);
        return 0;
    default:
        break;
    }
    return lws_callback_http_dummy(connection, reason, user, in, length);
}
