#include "WebSocketClient.h"

#include "ws_handshake.h"
#include "ws_tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tlsconnection {

namespace {

constexpr lws_usec_t UsPerSecond = LWS_US_PER_SEC;
// Connecting, TLS and the upgrade together may take this long.
constexpr lws_usec_t SetupTimeout = 20 * UsPerSecond;
// How often an established connection looks at how long the server has been silent.
constexpr lws_usec_t IdleCheckInterval = UsPerSecond;
// Reads of one readable event before writes get a turn again (more while TLS holds decrypted data).
constexpr int ReadsPerEvent = 16;
constexpr size_t AnswerChunk = 1024;
// Pings are answered only while less than this waits for the socket.
constexpr size_t MaxUnsentForPong = 64 * 1024;
// Calls of the writeable handler in one writeable event while the socket takes all it is given.
constexpr int HandlerTurnsPerEvent = 8;
// Idle policy of an established connection: a ping after this long without a valid message from
// the server, the hang-up after that. The connection is never retried: a close ends the session.
constexpr int PingAfterSeconds = 3;
constexpr int HangUpAfterSeconds = 10;

void closeSoon(struct lws* connection)
{
    if (connection != nullptr)
        lws_set_timeout(connection, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
}

} // namespace

std::unique_ptr<WebSocketClient> WebSocketClient::connect(ClientTarget const& target, SSL_CTX* tls,
                                                          struct lws_context* context, Listener& listener)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _lws_log(LLL_ERR, "socket: %s\n", std::strerror(errno));
        return nullptr;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_ptr<WebSocketClient> client(new WebSocketClient(target, tls, fd, listener));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target.port));
    const bool parsed = inet_pton(AF_INET, target.address.c_str(), &address.sin_addr) == 1;
    const int started = parsed ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) : -1;
    const int error = parsed ? errno : EINVAL;

    // The callbacks find the client through the connection's opaque user data, set before the first.
    lws_adopt_desc_t adoption{};
    adoption.vh = lws_get_vhost_by_name(context, "default");
    adoption.type = LWS_ADOPT_RAW_FILE_DESC;
    adoption.fd.filefd = fd;
    adoption.vh_prot_name = DataProtocolName;
    adoption.opaque = client.get();
    client->wsi = lws_adopt_descriptor_vhost_via_info(&adoption);
    if (client->wsi == nullptr) {
        _lws_log(LLL_ERR, "the library did not take the socket\n");
        return nullptr; // the client closes the socket
    }
    if (started < 0 && error != EINPROGRESS) {
        // Reported at once; the library closes the socket in its next round.
        client->fail(std::string("connect failed: ") + std::strerror(error));
        closeSoon(client->wsi);
        return client;
    }
    client->schedule(SetupTimeout);
    client->requestWriteable(); // the connect is done once the socket is writeable
    return client;
}

WebSocketClient::WebSocketClient(ClientTarget const& target, SSL_CTX* tls, int fd, Listener& listener)
    : target(target)
    , tls(tls)
    , listener(listener)
    , fd(fd)
{
    timer.owner = this;
    rearm.owner = this;
}

WebSocketClient::~WebSocketClient()
{
    lws_sul_cancel(&timer.entry);
    lws_sul_cancel(&rearm.entry);
    if (ssl != nullptr)
        SSL_free(ssl);
    // Once adopted, the library closes the socket with the connection.
    if (wsi == nullptr && fd >= 0)
        ::close(fd);
}

bool WebSocketClient::writeable()
{
    inWriteable = true;
    const bool open = writeableStep();
    inWriteable = false;
    if (open && rearmWanted) {
        rearmWanted = false;
        lws_sul_schedule(lws_get_context(wsi), 0, &rearm.entry, onRearm, 0);
    }
    return open;
}

void WebSocketClient::requestWriteable()
{
    if (inWriteable)
        rearmWanted = true;
    else
        lws_callback_on_writable(wsi);
}

void WebSocketClient::onRearm(lws_sorted_usec_list_t* entry)
{
    WebSocketClient* client = reinterpret_cast<Timer*>(entry)->owner;
    lws_callback_on_writable(client->wsi);
}

// Connecting and the TLS handshake go on whichever way the socket becomes ready.
bool WebSocketClient::setupStep()
{
    if (state == State::Connecting)
        return connectDone();
    if (state == State::TlsHandshake)
        return handshake();
    return false; // ending
}

bool WebSocketClient::writeableStep()
{
    switch (state) {
    case State::Upgrading:
        return flush();
    case State::Established:
        if (!flush())
            return false;
        // While the handler keeps sending and the socket keeps taking it, it gets several turns
        // per event: each further event costs a round of the service loop.
        for (int turn = 0; turn < HandlerTurnsPerEvent && !sending() && state == State::Established; ++turn) {
            rearmWanted = false;
            listener.clientWriteable();
            if (!rearmWanted)
                break; // nothing more queued
        }
        return state == State::Established;
    default:
        return setupStep();
    }
}

bool WebSocketClient::readable()
{
    switch (state) {
    case State::Upgrading:
        return readUpgradeAnswer();
    case State::Established:
        return readFrames();
    default:
        return setupStep();
    }
}

void WebSocketClient::closed(bool sessionStopping)
{
    lws_sul_cancel(&timer.entry);
    lws_sul_cancel(&rearm.entry);
    state = State::Ending;
    if (ssl != nullptr && established)
        SSL_shutdown(ssl); // close_notify, if the socket takes it
    ERR_clear_error();
    if (established)
        listener.clientClosed();
    else if (!failureReported && !sessionStopping)
        fail("connection closed before the upgrade");
}

bool WebSocketClient::fail(std::string const& reason)
{
    state = State::Ending;
    if (!failureReported) {
        failureReported = true;
        listener.clientFailed(reason.c_str());
    }
    return false;
}

bool WebSocketClient::connectDone()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        return fail(std::string("connect failed: ") + std::strerror(error));
    ssl = wstls::createClient(tls, fd, target.host.c_str(), DataAlpn, target.skipHostCheck, &target.trustedServerKey);
    if (ssl == nullptr)
        return fail("TLS session could not be made");
    state = State::TlsHandshake;
    return handshake();
}

bool WebSocketClient::handshake()
{
    const int result = SSL_connect(ssl);
    if (result == 1) {
        state = State::Upgrading;
        key = wshandshake::newKey();
        const std::string request = wshandshake::request(target.host, key, DataProtocolName);
        return !key.empty() && send(reinterpret_cast<const unsigned char*>(request.data()), request.size());
    }
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return true;
    case SSL_ERROR_WANT_WRITE:
        requestWriteable();
        return true;
    default:
        return fail(wstls::failureText(ssl, result));
    }
}

bool WebSocketClient::readUpgradeAnswer()
{
    unsigned char chunk[AnswerChunk];
    for (;;) {
        const int result = SSL_read(ssl, chunk, sizeof chunk);
        if (result <= 0) {
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return true;
            return fail(wstls::failureText(ssl, result));
        }
        answer.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(result));
        const size_t end = wshandshake::headEnd(answer);
        if (end == 0) {
            if (answer.size() > wshandshake::MaxResponseHead)
                return fail("HS: answer head too long");
            continue;
        }
        if (const char* refusal = wshandshake::check(std::string_view(answer).substr(0, end), key, DataProtocolName))
            return fail(refusal);
        state = State::Established;
        established = true;
        lastValid = lws_now_usecs();
        schedule(IdleCheckInterval);
        listener.clientEstablished();
        // Frames the server sent right behind its answer.
        const auto* rest = reinterpret_cast<const unsigned char*>(answer.data()) + end;
        const bool parsed = reader.parse(rest, answer.size() - end, *this);
        answer.clear();
        answer.shrink_to_fit();
        if (!parsed) {
            _lws_log(LLL_ERR, "WebSocket protocol error: %s\n", reader.error());
            return false;
        }
        return !reader.closed() && readFrames();
    }
}

bool WebSocketClient::readFrames()
{
    sawFrame = false;
    for (int reads = 0; reads < ReadsPerEvent || SSL_has_pending(ssl); ++reads) {
        const int result = SSL_read(ssl, reader.space(), static_cast<int>(reader.room()));
        if (result <= 0) {
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ)
                break;
            if (error == SSL_ERROR_WANT_WRITE) {
                requestWriteable();
                break;
            }
            ERR_clear_error();
            return false; // the server ended the connection, or TLS failed
        }
        if (!reader.parse(static_cast<size_t>(result), *this)) {
            _lws_log(LLL_ERR, "WebSocket protocol error: %s\n", reader.error());
            return false;
        }
        if (reader.closed() || state == State::Ending)
            return false;
    }
    if (sawFrame) {
        lastValid = lws_now_usecs();
        pingSent = false;
    }
    return true;
}

bool WebSocketClient::send(const unsigned char* frames, size_t length)
{
    if (ssl == nullptr || state == State::Ending)
        return false;
    if (sending()) {
        // Behind what the socket has not taken yet.
        outgoing.insert(outgoing.end(), frames, frames + length);
        return flush();
    }
    // Straight from the caller's buffer; only what the socket does not take now is kept.
    size_t written = 0;
    const bool open = write(frames, length, written);
    outgoing.assign(frames + written, frames + length);
    outgoingSent = 0;
    return open;
}

bool WebSocketClient::flush()
{
    size_t written = 0;
    const bool open = write(outgoing.data() + outgoingSent, outgoing.size() - outgoingSent, written);
    outgoingSent += written;
    if (!sending()) {
        outgoing.clear();
        outgoingSent = 0;
    }
    return open;
}

// Writes until all is taken or the socket is full, which asks for a writeable event; false when
// the connection failed.
bool WebSocketClient::write(const unsigned char* data, size_t length, size_t& written)
{
    while (written < length) {
        const int result = SSL_write(ssl, data + written, static_cast<int>(std::min<size_t>(length - written, INT32_MAX)));
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            requestWriteable();
            return true;
        }
        ERR_clear_error();
        return false;
    }
    return true;
}

void WebSocketClient::sendControl(wsframes::Opcode opcode, const unsigned char* payload, size_t length)
{
    unsigned char frame[wsframes::MaxHeaderSize + wsframes::MaxControlPayload];
    unsigned char mask[4];
    length = std::min(length, wsframes::MaxControlPayload);
    if (RAND_bytes(mask, sizeof mask) != 1 || !send(frame, wsframes::buildFrame(frame, opcode, payload, length, mask)))
        closeSoon(wsi);
}

void WebSocketClient::message(const unsigned char* data, size_t length)
{
    sawFrame = true;
    listener.clientMessage(data, length);
}

void WebSocketClient::control(wsframes::Opcode opcode, const unsigned char* payload, size_t length)
{
    sawFrame = true;
    if (opcode == wsframes::Ping) {
        // A server that pings without reading what it is sent gets no more answers than fit.
        if (outgoing.size() - outgoingSent < MaxUnsentForPong)
            sendControl(wsframes::Pong, payload, length);
    } else if (opcode == wsframes::Close) {
        listener.clientPeerClosing(payload, length);
        // The close is answered with its code, then the connection ends either way.
        sendControl(wsframes::Close, payload, std::min<size_t>(length, 2));
        state = State::Ending;
    }
}

void WebSocketClient::schedule(lws_usec_t delay)
{
    lws_sul_schedule(lws_get_context(wsi), 0, &timer.entry, onTimer, delay);
}

void WebSocketClient::onTimer(lws_sorted_usec_list_t* entry)
{
    reinterpret_cast<Timer*>(entry)->owner->timerFired();
}

// Before the upgrade: the setup took too long. After it: a ping once the server has been silent
// for a while, and the hang-up when it stays silent.
void WebSocketClient::timerFired()
{
    if (state != State::Established) {
        if (state != State::Ending)
            fail("connect timed out");
        closeSoon(wsi);
        return;
    }
    const lws_usec_t silent = lws_now_usecs() - lastValid;
    if (silent >= lws_usec_t(HangUpAfterSeconds) * UsPerSecond) {
        _lws_log(LLL_WARN, "no answer from the server for %d s, hanging up\n", HangUpAfterSeconds);
        state = State::Ending;
        closeSoon(wsi);
        return;
    }
    if (silent >= lws_usec_t(PingAfterSeconds) * UsPerSecond && !pingSent) {
        pingSent = true;
        sendControl(wsframes::Ping, nullptr, 0);
    }
    schedule(IdleCheckInterval);
}

} // namespace tlsconnection
