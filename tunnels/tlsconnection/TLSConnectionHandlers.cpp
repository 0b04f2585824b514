/*
 * Turns WebSocket session events and library log lines into entries of one log category, and
 * filters received messages on their way to the device. A message that passes the IPv4 check goes
 * into the batch held by reference. Failure reasons and library lines go through escapedPeerText
 * first, because noquote prints text as it stands.
 */
#include "TLSConnectionHandlers.h"

#include "LogRedaction.h"
#include "TLSConnectionLog.h"

#include <exception>

namespace tlsconnection {

namespace {

bool isIpv4(const unsigned char* data, size_t length)
{
    // The length test comes first, as an empty message has no byte to read. The upper four bits
    // are the IP version: 0x45 gives 4 and passes, 0x60 gives 6.
    return length > 0 && (data[0] >> 4) == 4;
}

} // namespace

void onWakeSignal(int) {}

void onClientConnectionError(const char* error)
{
    qCWarning(kavroTLSConnection).noquote()
        << QStringLiteral("Error client connection: %1")
               .arg(error != nullptr ? escapedPeerText(QString::fromUtf8(error)) : QStringLiteral("null"));
}

void TLSConnection::SessionEvents::connectionFailed(const char* reason)
{
    onClientConnectionError(reason);
}

void TLSConnection::SessionEvents::connectNotStarted()
{
    qCWarning(kavroTLSConnection) << "Error client connection via info";
}

void TLSConnection::SessionEvents::established()
{
    qCInfo(kavroTLSConnection) << "Client connection is established";
}

// Only IPv4 packets are taken from the UTM; others (and empty messages) are dropped silently.
bool TLSConnection::SessionEvents::messageReceived(const unsigned char* data, size_t length)
{
    if (!isIpv4(data, length))
        return true;
    // An exception from the batch becomes a false result here instead of unwinding into the
    // session that delivered the message.
    try {
        received.add(data, length);
        return true;
    } catch (const std::exception& error) {
        qCCritical(kavroTLSConnection) << error.what();
        return false;
    }
}

void TLSConnection::SessionEvents::sendFailed()
{
    qCWarning(kavroTLSConnection) << "Failed to send WebSocket frame";
}

void TLSConnection::SessionEvents::closed()
{
    qCInfo(kavroTLSConnection) << "Client is closed";
}

void TLSConnection::SessionEvents::peerClosing()
{
    qCDebug(kavroTLSConnection) << "Client peer init is closed";
}

void onLwsLog(int level, const char* line)
{
    QString text = QString::fromUtf8(line);
    // Trailing newlines go before the escaping, while they are still plain characters; the log
    // ends each entry itself.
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
