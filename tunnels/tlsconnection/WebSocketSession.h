#pragma once

#include "PacketRing.h"
#include "WebSocketClient.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tlsconnection {

// One WebSocket connection of the TLS tunnel with a library context of its own: the context with
// the client certificate, the client connection, the ring of outgoing packets that the utun
// reader fills and the service loop drains, one IP packet per binary message. The library's
// callbacks find the session through the context's user pointer and the connection through its
// opaque user data, so sessions share nothing and several may exist at once (a rebuilt tunnel
// while the old one drains).
//
// Threads: the service thread opens, services and releases the session and hears every event;
// the utun reader only writes; any thread may stop it.
class WebSocketSession : private WebSocketClient::Listener {
public:
    // What the owner hears, on the service thread. A failure or a close ends the session.
    class Events {
    public:
        virtual void connectionFailed(const char* reason) = 0;
        // No connection attempt could even be started.
        virtual void connectNotStarted() = 0;
        virtual void established() = 0;
        // One received message; false stops the session.
        virtual bool messageReceived(const unsigned char* data, size_t length) = 0;
        // Queued packets could not be handed to the connection (it is going); they are dropped.
        virtual void sendFailed() = 0;
        virtual void closed() = 0;
        // The server started the closing handshake; the session logs its code and reason next.
        virtual void peerClosing() = 0;

    protected:
        ~Events() = default;
    };

    struct Settings {
        std::string_view certificate; // PEM; both empty: no client certificate
        std::string_view key;
        ClientTarget target;
        void (*log)(int level, const char* line); // the library's log lines
    };

    enum class WriteResult { Queued, RingFull, Refused };

    explicit WebSocketSession(Events& events);
    ~WebSocketSession();

    WebSocketSession(WebSocketSession const&) = delete;
    WebSocketSession& operator=(WebSocketSession const&) = delete;

    // Creates the contexts and the ring and schedules the connection 1 us later in the service
    // loop; false after logging "lws init failed".
    bool open(Settings const& settings);
    // One round of the service loop; negative when the loop must end.
    int service();
    // Destroys the context, the connection and the ring; writes are refused from then on.
    void release();
    // Whether open() has made anything that release() has not freed yet.
    bool isOpen();
    // Service thread: the connection has been upgraded and not yet closed.
    bool isEstablished() const { return established; }
    // Service thread: the established connection's socket holds unread bytes.
    bool hasUnreadBytes() const;

    // Queues one packet (at most PacketRing::MaxPacketSize bytes) and wakes the service loop;
    // a full ring drops it, a released or oversized one is refused.
    WriteResult write(const void* packet, size_t length);
    // Sets the stop flag once and cancels the service wait.
    void stop();
    bool stopping() const { return stopRequested.load(); }

    // Logs the code and reason of a server's close payload.
    static void logPeerClose(const unsigned char* payload, size_t length);

private:
    // The scheduler hands the connect call only its entry: it sits first in a standard-layout record.
    struct ConnectCall {
        lws_sorted_usec_list_t entry{};
        WebSocketSession* session = nullptr;
    };

    static int protocolCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t length);
    static void onConnectCall(lws_sorted_usec_list_t* entry);
    void connect();
    void stopFromLoop();
    void sendQueued();
    bool sendBatch();
    void connectionClosing(WebSocketClient* client);

    void clientFailed(const char* reason) override;
    void clientEstablished() override;
    void clientMessage(const unsigned char* data, size_t length) override;
    void clientPeerClosing(const unsigned char* payload, size_t length) override;
    void clientWriteable() override;
    void clientClosed() override;

    Events& events;
    ClientTarget target;
    ConnectCall connectCall;
    SSL_CTX* tls = nullptr;
    std::unique_ptr<WebSocketClient> client;
    bool established = false;
    std::vector<unsigned char> frames; // the frames of one writeable turn, reused
    std::atomic<bool> stopRequested{false};
    // Guards the ring and, against other threads, the context field.
    std::mutex guard;
    struct lws_context* context = nullptr;
    std::unique_ptr<PacketRing> ring;
};

} // namespace tlsconnection
