#pragma once

#include "ws_frames.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tlsconnection {

// The sub-protocol and ALPN name the UTM's data server expects.
constexpr const char* DataProtocolName = "data";
constexpr const char* DataAlpn = "sctp";

// Where the client connects and how it checks the server.
struct ClientTarget {
    std::string host;            // SNI, the name check, Host and Origin; empty: none of them
    std::string address;         // the server's IPv4 address as dotted text
    int port = 0;
    bool skipHostCheck = false;  // the service's "ignore-ssl-errors"
    // DER SubjectPublicKeyInfo of the control channel's server certificate: the one key a server
    // the system does not trust may present. Empty: none.
    std::string trustedServerKey;
};

// One client connection of the TLS tunnel on a TCP socket of its own: TLS with the client
// certificate, the upgrade to sub-protocol "data", then frames both ways. The library polls the
// socket (adopted as a raw descriptor whose opaque user data is this object), runs the timers and
// wakes the loop; reading frames here takes each received byte through a tight loop instead of a
// call per byte. Lives on the service thread.
class WebSocketClient : private wsframes::FrameSink {
public:
    // What the connection reports, on the service thread.
    class Listener {
    public:
        // The connection could not be set up; reported once, never after established.
        virtual void clientFailed(const char* reason) = 0;
        virtual void clientEstablished() = 0;
        virtual void clientMessage(const unsigned char* data, size_t length) = 0;
        // The server started the closing handshake with this close payload.
        virtual void clientPeerClosing(const unsigned char* payload, size_t length) = 0;
        // The connection takes more to send.
        virtual void clientWriteable() = 0;
        // An established connection has closed.
        virtual void clientClosed() = 0;

    protected:
        ~Listener() = default;
    };

    // Starts connecting; null (with a log line) when no socket could be made or handed to the
    // library. A failure after that reaches the listener.
    static std::unique_ptr<WebSocketClient> connect(ClientTarget const& target, SSL_CTX* tls,
                                                    struct lws_context* context, Listener& listener);
    ~WebSocketClient() override;

    WebSocketClient(WebSocketClient const&) = delete;
    WebSocketClient& operator=(WebSocketClient const&) = delete;

    struct lws* connection() const { return wsi; }

    // The library's events of the socket; false closes it.
    bool writeable();
    bool readable();
    // The socket is being closed: the last report, timers stopped. A connection that never got
    // established reports a failure unless the session is stopping anyway. Call once.
    void closed(bool sessionStopping);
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
        WebSocketClient* owner = nullptr;
    };

    WebSocketClient(ClientTarget const& target, SSL_CTX* tls, int fd, Listener& listener);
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

    ClientTarget target;
    SSL_CTX* tls;
    Listener& listener;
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

} // namespace tlsconnection
