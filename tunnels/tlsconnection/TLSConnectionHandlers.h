#pragma once

#include "ReceiveBatch.h"
#include "TLSConnection.h"
#include "WebSocketSession.h"

namespace tlsconnection {

// What the connection does with its WebSocket session's events, on the WebSocket thread: log
// lines, and the received IPv4 packets into the device batch.
class TLSConnection::SessionEvents final : public WebSocketSession::Events {
public:
    explicit SessionEvents(ReceiveBatch& received)
        : received(received)
    {
    }

    void connectionFailed(const char* reason) override;
    void connectNotStarted() override;
    void established() override;
    bool messageReceived(const unsigned char* data, size_t length) override;
    void sendFailed() override;
    void closed() override;
    void peerClosing() override;

private:
    ReceiveBatch& received;
};

} // namespace tlsconnection
