#include "TLSConnection.h"

#include "StringHelper.h"
#include "TLSConnectionHandlers.h"
#include "TLSConnectionLog.h"
#include "ws_tls.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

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
    , sessionEvents(std::make_unique<SessionEvents>(received))
    , session(*sessionEvents)
{
    qCDebug(kavroTLSConnection) << "TLSConnection::TLSConnection";
    InterruptibleThread::prepareSignals(onWakeSignal, kavroTLSConnection());
    connect(this, &TLSConnection::connected, this, &TLSConnection::startTunThread,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

TLSConnection::~TLSConnection()
{
    qCDebug(kavroTLSConnection) << "TLSConnection::~TLSConnection";
    utunThread.reset();
    session.stop();
    wsocketThread.reset(); // on its way out the loop frees the layer and emits disconnected()
    OPENSSL_cleanse(key.data(), key.size());
}

void TLSConnection::start()
{
    qCDebug(kavroTLSConnection) << "TLSConnection::start";
    if (session.isOpen() || wsocketThread || utunThread)
        throw std::runtime_error("lws context or threads already exist");
    wsocketThread = std::make_unique<InterruptibleThread>(&TLSConnection::wsocketReadThreadFunction, this,
                                                          &TLSConnection::onWebSocketThreadFailure, kavroTLSConnection);
}

void TLSConnection::setIgnoreTlsErrors(bool ignore)
{
    ignoreSslErrors = ignore;
}

void TLSConnection::setControlChannelCertificate(QByteArray const& certificateDer)
{
    trustedServerKey = wstls::publicKeyOf(reinterpret_cast<const unsigned char*>(certificateDer.constData()),
                                          static_cast<size_t>(certificateDer.size()));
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

void TLSConnection::wsocketReadThreadFunction(std::atomic<bool>&)
{
    InterruptibleThread::prepareThread(kavroTLSConnection());
    const WebSocketSession::Settings settings{certificate, key,
                                              ClientTarget{host, serverAddress, port, ignoreSslErrors, trustedServerKey},
                                              onLwsLog};
    if (!session.open(settings)) {
        session.stop();
        throw std::runtime_error("Error websocket init");
    }

    bool reported = false;
    int heldRounds = 0;
    while (!session.stopping()) {
        const int result = session.service();
        // What this round received goes to the device in one batch. While the socket already
        // holds more, the next round runs at once and its packets may join the same runs; a few
        // such rounds at most, so nothing waits on a blocking wait. A round that received nothing
        // (a sending one) asks the socket nothing.
        if (!received.empty() && heldRounds < MaxHeldRounds && result >= 0 && session.hasUnreadBytes()) {
            ++heldRounds;
        } else {
            heldRounds = 0;
            writeReceived();
        }
        if (!reported && session.isEstablished()) {
            reported = true;
            emit connected();
        }
        if (result < 0)
            break;
    }
    session.release();
    writeReceived();
    emit disconnected();
}

void TLSConnection::writeReceived()
{
    try {
        received.flush();
    } catch (const std::exception& error) {
        qCCritical(kavroTLSConnection) << error.what();
        session.stop();
    }
}

void TLSConnection::onWebSocketThreadFailure()
{
    const bool hasResources = session.isOpen();
    session.stop();
    if (hasResources)
        session.release();
    emit disconnected();
}

void TLSConnection::utunReadThreadFunction(std::atomic<bool>& stop)
{
    InterruptibleThread::prepareThread(kavroTLSConnection());
    qCDebug(kavroTLSConnection) << "Thread for reading from utun is started";
    std::vector<unsigned char> buffer(UtunBufferSize);

    // A stopped session ends the reader too: it has nowhere to send.
    while (!stop.load() && !session.stopping()) {
        for (int i = 0; i < ReadBatch && !session.stopping(); ++i) {
            const long length = tunnel.readData(buffer.data(), buffer.size());
            if (length == 0)
                break; // interrupted
            if (length < FamilyHeaderSize)
                continue;
            session.write(buffer.data() + FamilyHeaderSize, static_cast<size_t>(length - FamilyHeaderSize));
        }
    }
}

void TLSConnection::onUtunThreadFailure()
{
    session.stop();
}

} // namespace tlsconnection
