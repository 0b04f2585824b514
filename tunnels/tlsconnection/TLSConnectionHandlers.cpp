#include "TLSConnection.h"

#include "LogRedaction.h"
#include "TLSConnectionLog.h"

#include <cstring>
#include <exception>
#include <vector>

// The handlers the connection gives to the WebSocket layer; all run on the WebSocket thread.

namespace tlsconnection {

namespace {

bool isIpv4(const void* data, size_t length)
{
    return length > 0 && (static_cast<const unsigned char*>(data)[0] >> 4) == 4;
}

} // namespace

// SIGUSR1 only has to interrupt a blocked call; the worker then looks at its stop flags.
void onWakeSignal(int) {}

int onClientConnectionError(struct lws*, ws_session*, const char* error)
{
    qCWarning(kavroTLSConnection).noquote()
        << QStringLiteral("Error client connection: %1")
               .arg(error != nullptr ? escapedPeerText(QString::fromUtf8(error)) : QStringLiteral("null"));
    return 1;
}

void onClientReceive(struct lws*, ws_session* session, const void* data, size_t length)
{
    if (!isIpv4(data, length) || session == nullptr || session->received == nullptr)
        return;
    try {
        session->received->add(data, length);
    } catch (const std::exception& error) {
        qCCritical(kavroTLSConnection) << error.what();
        ws_disconnect_server(session);
    }
}

int onClientEstablished(struct lws* connection, ws_session* session)
{
    qCInfo(kavroTLSConnection) << "Client connection is established";
    if (session != nullptr && session->record != nullptr)
        session->record->connection = connection;
    return 0;
}

void onClientWriteable(struct lws*, ws_session* session)
{
    if (session == nullptr)
        return;
    bool sent = true;
    {
        std::lock_guard lock(session->guard);
        // Several queued packets per wake-up, each its own binary message, in one write.
        thread_local std::vector<unsigned char> frames;
        if (session->record != nullptr && ws_has_queued(session->record)
            && ws_send_ring_batch_to_wsi(session->record, frames, ws_packets_per_writeable) < 0)
            sent = false;
    }
    if (!sent)
        qCWarning(kavroTLSConnection) << "Failed to send WebSocket frame";
}

int onClientClosed(struct lws* connection, ws_session* session)
{
    qCInfo(kavroTLSConnection) << "Client is closed";
    return ws_default_client_closed(connection, session);
}

int onClientPeerInitClose(struct lws* connection, ws_session* session, const void* payload, size_t length)
{
    qCDebug(kavroTLSConnection) << "Client peer init is closed";
    return ws_default_client_peer_init_close(connection, session, payload, length);
}

void onClientConnect(lws_sorted_usec_list_t* entry)
{
    // The scheduler entry is the session's first member.
    auto* session = reinterpret_cast<ws_session*>(entry);
    if (ws_connect(session) == nullptr) {
        qCWarning(kavroTLSConnection) << "Error client connection via info";
        ws_disconnect_server(session);
    }
}

int onWaitCancelled(struct lws* connection, struct lws* remembered)
{
    return ws_default_client_wait_cancelled(connection, remembered);
}

void onLwsLog(int level, const char* line)
{
    QString text = QString::fromUtf8(line);
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    // The layer's lines carry the peer's words (a close reason, a refused answer).
    text = QStringLiteral("lws: ") + escapedPeerText(text);
    switch (level) {
    case LLL_ERR:
        qCCritical(kavroTLSConnection).noquote() << text;
        break;
    case LLL_NOTICE:
    case LLL_USER:
        qCInfo(kavroTLSConnection).noquote() << text;
        break;
    default:
        qCWarning(kavroTLSConnection).noquote() << text;
        break;
    }
}

} // namespace tlsconnection
