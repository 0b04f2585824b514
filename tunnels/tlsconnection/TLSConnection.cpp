#include "TLSConnection.h"

#include "StringHelper.h"
#include "TLSConnectionLog.h"
#include "ws_tls.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <stdexcept>
#include <vector>

Q_LOGGING_CATEGORY(kavroTLSConnection, "kavroTLSConnection", QtDebugMsg)

namespace tlsconnection {

namespace {

// The utun address-family header in front of every packet on the device.
constexpr long FamilyHeaderSize = 4;
constexpr unsigned long UtunBufferSize = FamilyHeaderSize + 65536;
// Packets handed to the layer before the reader looks at its own stop flag again.
constexpr int ReadBatch = 128;
// Service rounds whose received packets may wait for the next one while more data is readable.
constexpr int MaxHeldRounds = 16;

} // namespace

TLSConnection::TLSConnection(std::string const& certificate, std::string const& key, std::string const& host,
                             unsigned int serverIPv4, unsigned short port, unsigned int clientIPv4, int prefix,
                             QString const& dns, QString const& dnsSuffix)
    : certificate(certificate)
    , key(key)
    , host(host)
    , serverAddress(StringHelper::ipToStr(htonl(serverIPv4)))
    , port(port)
    , tunnel(clientIPv4, Tunnel::Mode::Batched)
    , routes(tunnel, serverIPv4)
    , dnsConfig(dns, dnsSuffix)
{
    qCDebug(kavroTLSConnection) << "TLSConnection::TLSConnection";
    InterruptibleThread::prepareSignals(onWakeSignal, kavroTLSConnection());

    settings.certificate = this->certificate.c_str();
    settings.key = this->key.c_str();
    settings.certificate_length = static_cast<std::uint32_t>(this->certificate.size());
    settings.key_length = static_cast<std::uint32_t>(this->key.size());
    settings.session = &session;
    settings.cb_err = onClientConnectionError;
    settings.cb_recv = onClientReceive;
    settings.cb_estbl = onClientEstablished;
    settings.cb_wrtbl = onClientWriteable;
    settings.cb_closed = onClientClosed;
    settings.cb_peer_init_close = onClientPeerInitClose;
    settings.cb_client_connect = onClientConnect;
    settings.cb_do_retry = nullptr;
    settings.cb_wait_cancelled = onWaitCancelled;
    settings.cb_log = onLwsLog;

    session.ignore_tls_errors = false;
    session.host = this->host.c_str();
    session.server_address = serverAddress.c_str();
    session.port = port;
    session.received = &received;

    connect(this, &TLSConnection::connected, this, &TLSConnection::startTunThread,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

TLSConnection::~TLSConnection()
{
    qCDebug(kavroTLSConnection) << "TLSConnection::~TLSConnection";
    utunThread.reset();
    ws_disconnect_server(&session);
    wsocketThread.reset(); // on its way out the loop frees the layer and emits disconnected()
    OPENSSL_cleanse(key.data(), key.size());
}

void TLSConnection::start()
{
    qCDebug(kavroTLSConnection) << "TLSConnection::start";
    bool hasContext = false;
    {
        std::lock_guard lock(session.guard);
        hasContext = session.context != nullptr;
    }
    if (hasContext || wsocketThread || utunThread)
        throw std::runtime_error("lws context or threads already exist");
    wsocketThread = std::make_unique<InterruptibleThread>(&TLSConnection::wsocketReadThreadFunction, this,
                                                          &TLSConnection::onWebSocketThreadFailure, kavroTLSConnection);
}

void TLSConnection::setIgnoreTlsErrors(bool ignore)
{
    session.ignore_tls_errors = ignore;
}

void TLSConnection::setControlChannelCertificate(QByteArray const& certificateDer)
{
    trustedServerKey = wstls::publicKeyOf(reinterpret_cast<const unsigned char*>(certificateDer.constData()),
                                          static_cast<size_t>(certificateDer.size()));
    session.trusted_server_key = trustedServerKey.empty() ? nullptr : trustedServerKey.data();
    session.trusted_server_key_length = trustedServerKey.size();
}

bool TLSConnection::setRoutes(QList<std::pair<QHostAddress, int>> const& newRoutes)
{
    qCDebug(kavroTLSConnection) << "TLSConnection::setRoutes";
    return routes.setRoutes(newRoutes);
}

void TLSConnection::startTunThread()
{
    qCDebug(kavroTLSConnection) << "TLSConnection::startTunThread";
    utunThread.reset();
    utunThread = std::make_unique<InterruptibleThread>(&TLSConnection::utunReadThreadFunction, this,
                                                       &TLSConnection::onUtunThreadFailure, kavroTLSConnection);
}

bool TLSConnection::isEstablished()
{
    // The record and its connection change only on this (the WebSocket) thread.
    return session.record != nullptr && session.record->connection != nullptr;
}

void TLSConnection::wsocketReadThreadFunction(std::atomic<bool>&)
{
    InterruptibleThread::prepareThread(kavroTLSConnection());
    struct lws_context* context = ws_init(&settings, &session.record);
    {
        std::lock_guard lock(session.guard);
        session.context = context;
    }
    if (context == nullptr) {
        session.stop.store(true);
        throw std::runtime_error("Error websocket init");
    }

    bool reported = false;
    int heldRounds = 0;
    while (!session.stop.load()) {
        const int result = lws_service(context, 0);
        // What this round received goes to the device in one batch. While the socket already
        // holds more, the next round runs at once and its packets may join the same runs; a few
        // such rounds at most, so nothing waits on a blocking wait. A round that received nothing
        // (a sending one) asks the socket nothing.
        if (!received.empty() && heldRounds < MaxHeldRounds && result >= 0 && moreToRead()) {
            ++heldRounds;
        } else {
            heldRounds = 0;
            writeReceived();
        }
        if (!reported && isEstablished()) {
            reported = true;
            emit connected();
        }
        if (result < 0)
            break;
    }
    ws_free(&session);
    writeReceived();
    emit disconnected();
}

bool TLSConnection::moreToRead()
{
    int readable = 0;
    return isEstablished() && ::ioctl(lws_get_socket_fd(session.record->connection), FIONREAD, &readable) == 0
        && readable > 0;
}

void TLSConnection::writeReceived()
{
    try {
        received.flush();
    } catch (const std::exception& error) {
        qCCritical(kavroTLSConnection) << error.what();
        ws_disconnect_server(&session);
    }
}

void TLSConnection::onWebSocketThreadFailure()
{
    bool hasResources = false;
    {
        std::lock_guard lock(session.guard);
        hasResources = session.context != nullptr || session.record != nullptr;
    }
    session.stop.store(true);
    if (hasResources)
        ws_free(&session);
    emit disconnected();
}

void TLSConnection::utunReadThreadFunction(std::atomic<bool>& stop)
{
    InterruptibleThread::prepareThread(kavroTLSConnection());
    qCDebug(kavroTLSConnection) << "Thread for reading from utun is started";
    std::vector<unsigned char> buffer(UtunBufferSize);

    // A stopped session ends the reader too: it has nowhere to send.
    while (!stop.load() && !session.stop.load()) {
        for (int i = 0; i < ReadBatch && !session.stop.load(); ++i) {
            const long length = tunnel.readData(buffer.data(), buffer.size());
            if (length == 0)
                break; // interrupted
            if (length < FamilyHeaderSize)
                continue;
            ws_write(&session, buffer.data() + FamilyHeaderSize, static_cast<size_t>(length - FamilyHeaderSize));
        }
    }
}

void TLSConnection::onUtunThreadFailure()
{
    ws_disconnect_server(&session);
}

} // namespace tlsconnection
