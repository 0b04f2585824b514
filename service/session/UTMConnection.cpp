// The connection half of UTMAuthorization: the HTTPS probe of each host, the secure WebSocket
// with its connect time-out and keep-alive, the host fail-over, the end of an authorization, and
// the writing and reading of messages. The dialogue over it is in UTMAuthorization.cpp.
#include "UTMAuthorization.h"

#include "DnsSrv.h"
#include "LogRedaction.h"
#include "ServiceArgs.h"
#include "ServiceHelper.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

const QByteArray AlpnProtocol = QByteArrayLiteral("mqtt");

} // namespace

// ---- probe ------------------------------------------------------------------------------------

void UTMAuthorization::sendHttpsRequest(QString const& host)
{
    // The probe asks the host over HTTPS whether it redirects elsewhere. Its outcome arrives in
    // onProbeFinished, which either probes the redirect target in the same way or opens the
    // WebSocket.
    qCDebug(kavroUTMAuthorization) << "sendHttpsRequest";
    QNetworkRequest request(ServiceHelper::getUtmUrl(host, ServiceHelper::UrlType::Https, alternativePort));
    // For a host given as an address, the certificate is checked against the fixed peer name
    // instead of the address.
    if (DnsSrv::isValidIp(host))
        request.setPeerVerifyName(QString::fromLatin1(UtmFixedPeerName));
    request.setSslConfiguration(sslConfiguration);
    // Qt 6 follows redirects by itself unless told otherwise, and onProbeFinished would then never
    // see the status and the Location header it works from.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qCInfo(kavroUTMAuthorization).noquote() << "Sending a redirect request to the host:" << request.url().toString();
    // With several hosts, a silent one must not hold up the rest, so the probe gets a time limit.
    // A single host gets none here. The session is also told of hosts reached by a redirect.
    if (hostCounter.moreThanOneHost()) {
        request.setTransferTimeout(ProbeTimeoutMultiHostMs);
        emit changedServer(host);
    }

    QNetworkReply* reply = networkManager.get(request);
    probeReply = reply;
    // ignoreSslErrors() counts only while this signal is being handled. Without it the request
    // fails, and `finished` still follows. The errors are logged in both cases.
    connect(reply, &QNetworkReply::sslErrors, this, [reply](QList<QSslError> const& errors) {
        if (ServiceArgs::isIgnoreSslErrors())
            reply->ignoreSslErrors();
        QString texts;
        for (const QSslError& error : errors)
            texts += error.errorString() + QLatin1Char('\n');
        qCWarning(kavroUTMAuthorization).noquote() << tr("SSL errors that occurred during the redirect request: %1").arg(texts);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, host] { onProbeFinished(reply, host); });
}

// A failed probe does not end the attempt. A network error leaves no HTTP status, so the value
// reads as 0, no redirect is seen, and the WebSocket is tried on the same host.
void UTMAuthorization::onProbeFinished(QNetworkReply* reply, QString const& host)
{
    qCDebug(kavroUTMAuthorization) << "HTTP redirect request finished";
    // Cleared only if this reply is still the current one, so that a newer probe stays known to
    // deleteSocket().
    if (probeReply == reply)
        probeReply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString location = QString::fromUtf8(reply->rawHeader("Location")).trimmed();
    if (status == RedirectStatus && !location.isEmpty()) {
        qCInfo(kavroUTMAuthorization).noquote() << "Redirection to the host was received:" << escapedPeerText(location);
        // A path reference names a place on the probed host itself (or, with "//", another
        // host); any other text is read as user input, so that a bare host name works.
        const bool pathReference = location.startsWith(QLatin1Char('/')) || location.startsWith(QStringLiteral("./"))
            || location.startsWith(QStringLiteral("../"));
        // Probing host alpha, "/login" resolves to alpha and "//beta/x" to beta. A bare "beta"
        // would resolve to a path on alpha, which is why it goes through fromUserInput, giving
        // host beta. Only the host name of the target is used afterwards.
        const QUrl target = pathReference ? reply->url().resolved(QUrl(location)) : QUrl::fromUserInput(location);
        const QString nextHost = target.host();
        // Each redirect costs a try, which bounds a ring of hosts that point at each other. When
        // the counter throws, the redirect is not followed and the WebSocket goes to the host that
        // sent it.
        bool triesLeft = true;
        try {
            hostCounter.decreaseTtl();
        } catch (TtlCounterErrors) {
            triesLeft = false;
        }
        if (triesLeft && !nextHost.isEmpty()) {
            sendHttpsRequest(nextHost);
            return;
        }
    }
    createWebSocket(ServiceHelper::getUtmUrl(host, ServiceHelper::UrlType::WebSocket, alternativePort));
}

// ---- WebSocket --------------------------------------------------------------------------------

void UTMAuthorization::createWebSocket(QUrl const& url)
{
    qCDebug(kavroUTMAuthorization) << "createWebSocket";
    // The old socket is disconnected first, so that its late signals cannot be taken for those of
    // the new one, and deleted later because this may run inside one of its own signals.
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
    }
    socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    socket->setProxy(QNetworkProxy::NoProxy);
    // Both limits are needed: a message may be made up of many frames, each of them small enough
    // by itself.
    socket->setMaxAllowedIncomingMessageSize(quint64(MaxIncomingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(MaxIncomingMessageBytes));
    connect(socket, &QWebSocket::connected, this, &UTMAuthorization::onSocketConnected);
    // Qt 6.4 names the error signal after the getter; "errorOccurred" came later.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &UTMAuthorization::onSocketError);
    // The handler has to call ignoreSslErrors() before the signal returns; a queued call would
    // come after the handshake had already failed.
    connect(socket, &QWebSocket::sslErrors, this, &UTMAuthorization::onSocketSslError, Qt::DirectConnection);
    connect(socket, &QWebSocket::textMessageReceived, this, &UTMAuthorization::onSocketMessage);

    if (!alternativePort)
        sslConfiguration.setAllowedNextProtocols({AlpnProtocol});
    socket->setSslConfiguration(sslConfiguration);
    socketUrl = url;
    // A literal address needs no lookup, so the socket opens at once.
    if (!QHostAddress(url.host()).isNull()) {
        openWebSocket();
        return;
    }
    // The name is looked up before the connect time-out starts: a slow resolver must end the
    // attempt with the lookup's own outcome, not with a time-out that won the race against it.
    // The socket's own lookup then finds the answer in Qt's cache. The answer comes to a named
    // slot: Qt 6.4 never frees the callable of a lookup that is aborted or still running at
    // exit, so a functor or member-pointer receiver would leak with every abandoned attempt.
    hostLookupId = QHostInfo::lookupHost(url.host(), this, SLOT(onHostLookedUp(QHostInfo)));
}

void UTMAuthorization::onHostLookedUp(QHostInfo found)
{
    // The lookup is over, so its id is forgotten before anything below can reach deleteSocket(),
    // which would try to abort it.
    hostLookupId = -1;
    if (found.error() != QHostInfo::NoError || found.addresses().isEmpty()) {
        qCWarning(kavroUTMAuthorization) << "Host lookup failed:" << found.errorString();
        // The next attempt is to begin on the regular port again. The message text is taken from
        // Qt's own translation context, so that it reads like the error a socket would report.
        alternativePort = false;
        checkFailed(tr("Socket error: %1").arg(QCoreApplication::translate("QAbstractSocket", "Host not found")), 1000, false);
        return;
    }
    openWebSocket();
}

void UTMAuthorization::openWebSocket()
{
    if (!socket)
        return;
    QNetworkRequest request(socketUrl);
    request.setSslConfiguration(sslConfiguration);
    socket->open(request);
    // The time-out covers the TCP connection, the TLS handshake and the WebSocket upgrade
    // together. onSocketConnected or deleteSocket stops it.
    connectTimer.start(ConnectTimeoutMs);
}

void UTMAuthorization::onSocketConnected()
{
    qCInfo(kavroUTMAuthorization).noquote().nospace()
        << "Connected to " << socket->peerAddress().toString() << ":" << socket->peerPort();
    connectTimer.stop();
    // Connected only now, so that an attempt that never came up is reported by the error signal
    // alone and not a second time as a disconnect.
    connect(socket, &QWebSocket::disconnected, this, &UTMAuthorization::onSocketDisconnected);
    connect(socket, &QWebSocket::pong, this, &UTMAuthorization::onUtmPong);
    disconnect(socket, &QWebSocket::connected, this, &UTMAuthorization::onSocketConnected);
    // Sent at once, because the first tick of pingTimer already looks for a pong.
    socket->ping(QByteArray());
    pingTimer.start(PingPeriodMs);
    sendVersion();
}

void UTMAuthorization::onUtmPong(quint64 elapsedTime, QByteArray payload)
{
    qCDebug(kavroUTMAuthorization) << "onUtmPong elapsedTime =" << elapsedTime << payload.toHex();
    pongReceived = true;
}

void UTMAuthorization::onPingTimeout()
{
    // Each tick uses up the pong seen since the last one. With period P, a pong at 0.2P satisfies
    // the tick at P, which clears the flag and pings again; if nothing arrives, the tick at 2P
    // stops the authorization. Silence is thus noticed between one and two periods after the last
    // pong, and no other host is tried.
    if (!pongReceived) {
        stopAuthorization(1000, tr("UTM pong response timeout has expired"));
        return;
    }
    pongReceived = false;
    if (socket)
        socket->ping(QByteArray());
}

void UTMAuthorization::onConnectTimeout()
{
    qCWarning(kavroUTMAuthorization) << "The connection to the UTM was not up within" << ConnectTimeoutMs << "ms";
    alternativePort = false;
    // Whichever way checkFailed decides, the socket that is still connecting is dropped by
    // deleteSocket().
    checkFailed(tr("Socket error: %1").arg(tr("Connection timed out")), 1000, false);
}

void UTMAuthorization::onAuthorizationResponseTimedout()
{
    qCDebug(kavroUTMAuthorization) << "onAuthorizationResponseTimedout";
    checkFailed(tr("UTM response timeout has expired"), 1000, false);
}

void UTMAuthorization::onSocketError(QAbstractSocket::SocketError error)
{
    const QString errorText = socket ? socket->errorString() : QString();
    qCWarning(kavroUTMAuthorization) << "Web socket error" << error << errorText;
    // A failed handshake on the regular port is repeated once from the probe on, using the
    // alternative port. If that handshake fails too, alternativePort is already true and the
    // failure goes to checkFailed, with the flag reset for the next attempt.
    if (error == QAbstractSocket::SslHandshakeFailedError && !alternativePort) {
        qCWarning(kavroUTMAuthorization) << "SSL/TLS handshake error, retry with old port";
        alternativePort = true;
        deleteSocket();
        sendHttpsRequest(hostCounter.getUrlWithoutDecrement());
        return;
    }
    alternativePort = false;
    checkFailed(tr("Socket error: %1").arg(errorText), 1000, false);
}

// Sorts the errors of one handshake and accepts them all or none. By address, a name mismatch on
// the certificate with the fixed name is left out; everything else is collected in `remaining`. A
// mismatch alone lets the handshake go on, but a mismatch together with an expired certificate
// does not, unless the ignore setting is on.
void UTMAuthorization::onSocketSslError(QList<QSslError> errors)
{
    qCDebug(kavroUTMAuthorization) << "onSocketSslError";
    const bool byAddress = DnsSrv::isValidIp(socketUrl.host());
    QSslCertificate peerCertificate;
    QString remaining;
    for (const QSslError& error : errors) {
        if (peerCertificate.isNull())
            peerCertificate = error.certificate();
        const bool fixedCertificate =
            error.certificate().subjectDisplayName() == QString::fromLatin1(UtmFixedPeerName);
        if (byAddress && fixedCertificate && error.error() == QSslError::HostNameMismatch) {
            qCWarning(kavroUTMAuthorization) << "Do not use an ip connection, use a hostname connection";
            continue;
        }
        remaining += error.errorString() + QLatin1Char('\n');
    }
    if (remaining.isEmpty()) {
        // Without arguments this waives every error of the handshake, so it may be reached only
        // when nothing is left in `remaining`.
        socket->ignoreSslErrors();
        return;
    }
    qCDebug(kavroUTMAuthorization) << "== Certificate debug info from websocket == ";
    // noquote() writes text as it is, so names taken from the peer's certificate are escaped
    // first.
    qCDebug(kavroUTMAuthorization).noquote() << "Issuer name: " << escapedPeerText(peerCertificate.issuerDisplayName());
    qCDebug(kavroUTMAuthorization) << peerCertificate.toText(); // quoted: control characters escaped
    qCDebug(kavroUTMAuthorization) << "== Certificate debug info from websocket == ";
    const QString message = tr("Socket SSL errors: %1").arg(remaining);
    qCWarning(kavroUTMAuthorization).noquote() << message;
    if (ServiceArgs::isIgnoreSslErrors()) {
        socket->ignoreSslErrors();
        return;
    }
    // checkFailed disconnects the socket, so the handshake error that follows does not reach
    // onSocketError and start a retry on the alternative port.
    checkFailed(message, 0, false);
}

void UTMAuthorization::onSocketDisconnected()
{
    qCInfo(kavroUTMAuthorization) << "WebSocket disconnected";
    // UnknownSocketError is the value a socket has when no error occurred. With the normal close
    // code it means an orderly close, reported with the peer's reason and the longer delay. Any
    // other close, such as the protocol error sent by parseMessage, takes the second path. Neither
    // tries another host.
    if (socket && socket->closeCode() == QWebSocketProtocol::CloseCodeNormal
        && socket->error() == QAbstractSocket::UnknownSocketError) {
        stopAuthorization(2000, tr("Unauthorized successfully: %1").arg(socket->closeReason()));
        return;
    }
    stopAuthorization(1000, tr("Unsanctioned disconnect"));
}

// ---- ending -----------------------------------------------------------------------------------

void UTMAuthorization::checkFailed(QString const& message, qint64 timeout, bool permanent)
{
    qCDebug(kavroUTMAuthorization) << "checkFailed";
    if (!hostCounter.moreThanOneHost() || permanent || authType == AuthType::None) {
        // The attempt is over: nothing of it may report again (a TLS error is followed by the
        // handshake failure of the same socket).
        stopAuthorization(timeout, message, permanent);
        return;
    }
    // On a fail-over the message and the delay are dropped and nothing is reported. The state goes
    // back to the start of the dialogue, and the old connection is removed before the next host is
    // probed.
    state = State::WaitingForUpdateCheck;
    deleteSocket();
    sendHttpsRequest(hostCounter.getUrl());
}

void UTMAuthorization::stopAuthorization(qint64 timeout, QString message, bool permanent)
{
    qCDebug(kavroUTMAuthorization) << "stopAuthorization";
    qCDebug(kavroUTMAuthorization) << "Destroy Web Socket";
    // The state changes first, so that anything the clean-up triggers sees a stopped
    // authorization. The waiting tunnel object goes together with its timer, or it could be built
    // after the end. `failed` is emitted last, when nothing is running any more.
    state = State::Stopped;
    tunnelObjectTimer.stop();
    pendingTunnelType.clear();
    pendingTunnelObject = QJsonObject();
    deleteSocket();
    deleteWireguard();
    releaseTlsTunnel();
    answerTimer.stop();
    pingTimer.stop();
    tunnelUp = false;
    finish(message, timeout, permanent);
}

void UTMAuthorization::finish(QString const& message, qint64 timeout, bool permanent)
{
    if (failedReported)
        return;
    failedReported = true;
    emit failed(message, timeout, permanent);
}

// Cancels whichever stage the attempt has reached: lookup, probe or socket. An id of -1 means no
// lookup is running, and calling this again does no harm.
void UTMAuthorization::deleteSocket()
{
    connectTimer.stop();
    if (hostLookupId != -1) {
        QHostInfo::abortHostLookup(hostLookupId);
        hostLookupId = -1;
    }
    if (probeReply) {
        // abort() emits `finished` before it returns; were it still connected, onProbeFinished
        // would open a WebSocket for the attempt being given up.
        disconnect(probeReply, nullptr, this, nullptr);
        probeReply->abort();
        probeReply = nullptr;
    }
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
        socket = nullptr;
    }
}

// ---- writing and reading ----------------------------------------------------------------------

void UTMAuthorization::writeToSocket(std::initializer_list<std::pair<QString, QJsonValue>> const& pairs)
{
    QJsonObject object;
    // A key given twice keeps its last value.
    for (const auto& [key, value] : pairs)
        object.insert(key, value);
    writeObject(object);
}

void UTMAuthorization::writeObject(QJsonObject const& object)
{
    writeToSocketBytes(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void UTMAuthorization::writeToSocketBytes(QByteArray const& bytes)
{
    if (!socket) {
        qCCritical(kavroUTMAuthorization) << "Something wrong, attempt to send in non existing web socket";
        return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // A fail-over is connecting: the new connection starts the dialogue afresh, so a message
        // of the old one (a periodic posture report, a token) has no place there.
        qCDebug(kavroUTMAuthorization) << "The connection to the UTM is not up, a message is dropped";
        return;
    }
    // sendTextMessage() returns a count of UTF-8 bytes, so it is compared with the size of the
    // byte array, not with the length of the string: "é" is one character but two bytes. A short
    // count stops the authorization, after which the socket is gone for the caller as well.
    const qint64 sent = socket->sendTextMessage(QString::fromUtf8(bytes));
    if (sent != bytes.size()) {
        qCDebug(kavroUTMAuthorization) << "Error during send to web socket";
        stopAuthorization(1000, tr("Error sending to the socket"));
    }
}

// The first member tells whether the object may be used. On failure the socket is only asked to
// close; the end of the authorization follows through onSocketDisconnected. Empty text counts as a
// parse error.
std::pair<bool, QJsonObject> UTMAuthorization::parseMessage(QString const& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCDebug(kavroUTMAuthorization).nospace() << "Protocol error at " << error.offset << ": " << error.errorString();
        if (socket)
            socket->close(QWebSocketProtocol::CloseCodeProtocolError, tr("Error parsing JSON"));
        return {false, {}};
    }
    // Valid JSON is not enough: "[1]" parses without error but has no fields to read.
    if (!document.isObject()) {
        qCDebug(kavroUTMAuthorization) << "Protocol error. Root is not an object.";
        if (socket)
            socket->close(QWebSocketProtocol::CloseCodeProtocolError, tr("Received JSON is not an object"));
        return {false, {}};
    }
    return {true, document.object()};
}
