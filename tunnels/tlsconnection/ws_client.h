#pragma once

#include "ws_frames.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

struct ws_session;

// The layer's one client connection, on a TCP socket of its own: TLS with the client
// certificate, the upgrade to sub-protocol "data", then frames both ways. The library polls the
// socket (adopted as a raw descriptor), runs the timers and wakes the loop; reading frames here
// takes each received byte through a tight loop instead of a call per byte.
class ws_client : private wsframes::FrameSink {
public:
    // Starts connecting to the session's server; null (with a log line) when no socket could be
    // made or handed to the library. A failure after that reaches the error handler.
    static ws_client* connect(ws_session* session, SSL_CTX* tls, struct lws_context* context);
    ~ws_client() override;

    ws_client(ws_client const&) = delete;
    ws_client& operator=(ws_client const&) = delete;

    struct lws* connection() const { return wsi; }

    // The library's events of the socket; false closes it.
    bool writeable();
    bool readable();
    // The socket is being closed: the last report, timers stopped. Call once.
    void closed();
    // Sends whole frames; what the socket does not take now goes before anything else on the
    // next writeable event. False when the connection failed.
    bool send(const unsigned char* frames, size_t length);
    // Whether bytes wait for the socket.
    bool sending() const { return outgoingSent < outgoing.size(); }
    // Asks for another writeable event. The library clears the socket's interest in writing after
    // the writeable callback returns, so a request made inside it is placed a moment later.
    void requestWriteable();

private:
    enum class State { Connecting, TlsHandshake, Upgrading, Established, Ending };

    // The timer entry must sit at the start of a standard-layout record to find its client.
    struct Timer {
        lws_sorted_usec_list_t entry{};
        ws_client* owner = nullptr;
    };

    ws_client(ws_session* session, SSL_CTX* tls, int fd);
    bool writeableStep();
    bool setupStep();
    bool connectDone();
    bool handshake();
    bool readUpgradeAnswer();
    bool readFrames();
    bool flush();
    bool write(const unsigned char* data, size_t length, size_t& written);
    bool fail(std::string const& reason);
    void sendControl(wsframes::Opcode opcode, const unsigned char* payload, size_t length);
    void schedule(lws_usec_t delay);
    static void onTimer(lws_sorted_usec_list_t* entry);
    static void onRearm(lws_sorted_usec_list_t* entry);
    void timerFired();

    void message(const unsigned char* data, size_t length) override;
    void control(wsframes::Opcode opcode, const unsigned char* payload, size_t length) override;

    ws_session* session;
    SSL_CTX* tls;
    // The control channel's server key, the only one accepted without the system's trust.
    std::string trustedServerKey;
    int fd;
    struct lws* wsi = nullptr;
    SSL* ssl = nullptr;
    State state = State::Connecting;
    bool failureReported = false;
    bool established = false;
    std::string key;
    std::string answer;
    wsframes::FrameReader reader;
    std::vector<unsigned char> outgoing;
    size_t outgoingSent = 0;
    Timer timer;
    Timer rearm;
    bool inWriteable = false;
    bool rearmWanted = false;
    bool sawFrame = false;
    lws_usec_t lastValid = 0;
    bool pingSent = false;
};
