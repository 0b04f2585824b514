/*
 * Finds a reachable UTM host and keeps a WebSocket to it that carries JSON objects. Each attempt
 * probes the host over HTTPS, follows redirects, looks the name up, connects under a time limit
 * and then watches the link with pings. A failed attempt goes to failOver, which tries the next
 * host or, when there is only one, ends the channel with the lost signal. The attempt's state is
 * shared by all stages: the TLS configuration, the port choice, the socket URL and the host
 * counter. Nearly every way out passes through deleteSocket, which silences whatever stage was
 * running.
 */
#include "UtmChannel.h"

#include "ControlChannelNames.h"

#include "DnsSrv.h"
#include "LogRedaction.h"
#include "ServiceHelper.h"
#include "UtmLog.h"
#include "UtmRetry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkRequest>

#include <algorithm>

namespace {

const QByteArray AlpnProtocol = QByteArrayLiteral("mqtt");

// The user reads these as the authorization's own texts.
QString translated(const char* text)
{
    return QCoreApplication::translate("UTMAuthorization", text);
}

} // namespace

UtmChannel::UtmChannel(QList<QString> const& hosts, TimerSource& timers, QObject* parent)
    : QObject(parent)
    , hostCounter(hosts)
    , connectTimer(timers.create(this, true))
    , pingTimer(timers.create(this, false, TimerSource::Precision::Coarse))
    , roundPauseTimer(timers.create(this, true))
{
    networkManager.setTransferTimeout(TransferTimeoutMs);
    // Replies delete themselves after finishing, which is why onProbeFinished clears probeReply
    // and never deletes the reply.
    networkManager.setAutoDeleteReplies(true);
    connect(connectTimer, &Timer::timeout, this, &UtmChannel::onConnectTimeout);
    connect(pingTimer, &Timer::timeout, this, &UtmChannel::onPingTimeout);
    // The host is read from the member when the pause is over, so failOver has to store it before
    // starting this timer.
    connect(roundPauseTimer, &Timer::timeout, this, [this] { sendHttpsRequest(pausedHost); });
}

UtmChannel::~UtmChannel()
{
    // Aborting a reply emits its finished signal at once. Without the disconnect, onProbeFinished
    // would run on an object being destroyed and open a new socket.
    if (probeReply) {
        disconnect(probeReply, nullptr, this, nullptr);
        probeReply->abort();
    }
}

void UtmChannel::open(QSslConfiguration const& configuration)
{
    // Kept as a member because later probes, sockets and fail-overs of this channel use it again
    // without another call to open.
    sslConfiguration = configuration;
    sendHttpsRequest(hostCounter.getUrl());
}

// ---- probe ------------------------------------------------------------------------------------

void UtmChannel::sendHttpsRequest(QString const& host)
{
    qCDebug(kavroUTMAuthorization) << "sendHttpsRequest";
    QNetworkRequest request(ServiceHelper::getUtmUrl(host, ServiceHelper::UrlType::Https, alternativePort));
    // A certificate issued for a name cannot match a numeric address, so Qt is told to check it
    // against the fixed peer name instead. The WebSocket handles the same case in
    // onSocketSslError.
    if (DnsSrv::isValidIp(host))
        request.setPeerVerifyName(QString::fromLatin1(UtmFixedPeerName));
    request.setSslConfiguration(sslConfiguration);
    // Redirects are followed by hand in onProbeFinished, so that each hop is counted against the
    // limit and gets its own peer name check.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qCInfo(kavroUTMAuthorization).noquote() << "Sending a redirect request to the host:" << request.url().toString();
    // With other hosts to turn to, the probe gets its own time limit in place of the manager's
    // general one, and the client is told which host is being tried.
    if (hostCounter.moreThanOneHost()) {
        request.setTransferTimeout(ProbeTimeoutMultiHostMs);
        emit probing(host);
    }

    QNetworkReply* reply = networkManager.get(request);
    probeReply = reply;
    // The flag is copied when the request is sent, so changing it later does not affect a running
    // probe. If the errors are not ignored the probe fails, but it still finishes, and
    // onProbeFinished carries on to the WebSocket, which does its own certificate check.
    connect(reply, &QNetworkReply::sslErrors, this, [reply, ignore = ignoreSslErrors](QList<QSslError> const& errors) {
        if (ignore)
            reply->ignoreSslErrors();
        QString texts;
        for (const QSslError& error : errors)
            texts += error.errorString() + QLatin1Char('\n');
        qCWarning(kavroUTMAuthorization).noquote() << translated("SSL errors that occurred during the redirect request: %1").arg(texts);
    });
    // The host is captured by value, since the caller's string may be gone by the time the reply
    // finishes.
    connect(reply, &QNetworkReply::finished, this, [this, reply, host] { onProbeFinished(reply, host); });
}

void UtmChannel::onProbeFinished(QNetworkReply* reply, QString const& host)
{
    qCDebug(kavroUTMAuthorization) << "HTTP redirect request finished";
    if (probeReply == reply)
        probeReply = nullptr;
    // A probe without an HTTP answer (refused, timed out, TLS failure) yields 0 here. That is not
    // treated as a failure: everything except a usable redirect falls through to the WebSocket
    // attempt, which decides whether the host works.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString location = QString::fromUtf8(reply->rawHeader("Location")).trimmed();
    if (status == RedirectStatus && !location.isEmpty()) {
        qCInfo(kavroUTMAuthorization).noquote() << "Redirection to the host was received:" << escapedPeerText(location);
        // A path reference names a place on the probed host itself (or, with "//", another
        // host); any other text is read as user input, so that a bare host name works.
        const bool pathReference = location.startsWith(QLatin1Char('/')) || location.startsWith(QStringLiteral("./"))
            || location.startsWith(QStringLiteral("../"));
        // Only the host of the target is used; its scheme, port and path are dropped. Probing
        // hostA, "/login" gives hostA again, "//hostB/x" gives hostB, and a bare "hostB" also
        // gives hostB.
        const QUrl target = pathReference ? reply->url().resolved(QUrl(location)) : QUrl::fromUserInput(location);
        const QString nextHost = target.host();
        bool triesLeft = true;
        // The counter throws once its hops are used up, which stops hosts that redirect in a
        // circle. The last probed host is then used as it is.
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
    // The host here is the one just probed, at the end of the redirect chain, which may differ
    // from the host the counter holds.
    createWebSocket(ServiceHelper::getUtmUrl(host, ServiceHelper::UrlType::WebSocket, alternativePort));
}

// ---- WebSocket --------------------------------------------------------------------------------

void UtmChannel::createWebSocket(QUrl const& url)
{
    qCDebug(kavroUTMAuthorization) << "createWebSocket";
    // The old socket is muted before its deferred deletion, so its late signals are not taken for
    // those of the new one.
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
    }
    socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    // The connection goes directly to the host even if the application has a proxy configured.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Both limits are needed: one message may be split over several frames, and together they
    // bound the memory that incoming data can take.
    socket->setMaxAllowedIncomingMessageSize(quint64(MaxIncomingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(MaxIncomingMessageBytes));
    connect(socket, &QWebSocket::connected, this, &UtmChannel::onSocketConnected);
    // Qt 6.4 names the error signal after the getter; "errorOccurred" came later.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &UtmChannel::onSocketError);
    // The handshake goes on as soon as the signal returns, so ignoreSslErrors has to be called
    // during its delivery; a queued call would come too late.
    connect(socket, &QWebSocket::sslErrors, this, &UtmChannel::onSocketSslError, Qt::DirectConnection);
    connect(socket, &QWebSocket::textMessageReceived, this, &UtmChannel::onSocketMessage);

    if (!alternativePort)
        sslConfiguration.setAllowedNextProtocols({AlpnProtocol});
    socket->setSslConfiguration(sslConfiguration);
    // Stored because the opening may wait for the lookup, and because the certificate checks and
    // the Kerberos targets are later derived from this URL.
    socketUrl = url;
    // A literal address needs no lookup and is opened straight away.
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

void UtmChannel::onHostLookedUp(QHostInfo found)
{
    // Cleared first, so that deleteSocket does not try to abort a lookup that has already
    // delivered its answer.
    hostLookupId = -1;
    if (found.error() != QHostInfo::NoError || found.addresses().isEmpty()) {
        qCWarning(kavroUTMAuthorization) << "Host lookup failed:" << found.errorString();
        // The alternative port belongs to the host that just failed; the next attempt begins with
        // the regular one again.
        alternativePort = false;
        failOver(translated("Socket error: %1").arg(QCoreApplication::translate("QAbstractSocket", "Host not found")),
                 utmretry::AfterFailureMs);
        return;
    }
    openWebSocket();
}

void UtmChannel::openWebSocket()
{
    if (!socket)
        return;
    QNetworkRequest request(socketUrl);
    request.setSslConfiguration(sslConfiguration);
    socket->open(request);
    // The limit covers the TCP connection, the TLS handshake and the WebSocket upgrade together,
    // since only onSocketConnected or deleteSocket stops the timer.
    connectTimer->start(ConnectTimeoutMs);
}

void UtmChannel::onSocketConnected()
{
    qCInfo(kavroUTMAuthorization).noquote().nospace()
        << "Connected to " << socket->peerAddress().toString() << ":" << socket->peerPort();
    connectTimer->stop();
    // Connected only now, so that an attempt that never came up is handled by the error path alone
    // and not also reported as a lost connection.
    connect(socket, &QWebSocket::disconnected, this, &UtmChannel::onSocketDisconnected);
    connect(socket, &QWebSocket::pong, this, [this](quint64 elapsedTime, QByteArray const& payload) {
        qCDebug(kavroUTMAuthorization) << "onUtmPong elapsedTime =" << elapsedTime << payload.toHex();
        pongReceived = true;
    });
    disconnect(socket, &QWebSocket::connected, this, &UtmChannel::onSocketConnected);
    // The first ping goes out at once, so that its answer can be in before the first timer tick
    // looks for it.
    socket->ping(QByteArray());
    pingTimer->start(PingPeriodMs);
    emit opened();
}

void UtmChannel::onPingTimeout()
{
    // Each tick checks for an answer since the previous one, then asks again. If the peer goes
    // silent right after its first pong, tick one still passes and clears the flag, and tick two
    // ends the channel: about two ping periods at most.
    if (!pongReceived) {
        end(translated("UTM pong response timeout has expired"), utmretry::AfterFailureMs);
        return;
    }
    pongReceived = false;
    if (socket)
        socket->ping(QByteArray());
}

void UtmChannel::onConnectTimeout()
{
    qCWarning(kavroUTMAuthorization) << "The connection to the UTM was not up within" << ConnectTimeoutMs << "ms";
    alternativePort = false;
    failOver(translated("Socket error: %1").arg(translated("Connection timed out")), utmretry::AfterFailureMs);
}

void UtmChannel::onSocketError(QAbstractSocket::SocketError error)
{
    // Read before deleteSocket clears the pointer, since the text is needed for the report further
    // down.
    const QString errorText = socket ? socket->errorString() : QString();
    qCWarning(kavroUTMAuthorization) << "Web socket error" << error << errorText;
    // A failed handshake on the regular port gives the same host one more try, from the probe on,
    // with the alternative port. If that handshake fails too, the flag is already set, so the code
    // goes on to reset it and fail over.
    if (error == QAbstractSocket::SslHandshakeFailedError && !alternativePort) {
        qCWarning(kavroUTMAuthorization) << "SSL/TLS handshake error, retry with old port";
        alternativePort = true;
        deleteSocket();
        sendHttpsRequest(hostCounter.getUrlWithoutDecrement());
        return;
    }
    alternativePort = false;
    failOver(translated("Socket error: %1").arg(errorText), utmretry::AfterFailureMs);
}

void UtmChannel::onSocketSslError(QList<QSslError> const& errors)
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
        // Just one error is waived: a name mismatch on a connection by address whose certificate
        // carries the fixed name. If the same certificate has also expired, say, the expiry stays
        // in the remaining text and the connection is refused unless ignoreSslErrors is set.
        if (byAddress && fixedCertificate && error.error() == QSslError::HostNameMismatch) {
            qCWarning(kavroUTMAuthorization) << "Do not use an ip connection, use a hostname connection";
            continue;
        }
        remaining += error.errorString() + QLatin1Char('\n');
    }
    if (remaining.isEmpty()) {
        socket->ignoreSslErrors();
        return;
    }
    qCDebug(kavroUTMAuthorization) << "== Certificate debug info from websocket == ";
    qCDebug(kavroUTMAuthorization).noquote() << "Issuer name: " << escapedPeerText(peerCertificate.issuerDisplayName());
    qCDebug(kavroUTMAuthorization) << peerCertificate.toText(); // quoted: control characters escaped
    qCDebug(kavroUTMAuthorization) << "== Certificate debug info from websocket == ";
    const QString message = translated("Socket SSL errors: %1").arg(remaining);
    qCWarning(kavroUTMAuthorization).noquote() << message;
    if (ignoreSslErrors) {
        socket->ignoreSslErrors();
        return;
    }
    // Failing over disconnects this socket, so the handshake error that follows a refused
    // certificate cannot reach onSocketError and trigger the retry on the alternative port.
    failOver(message, utmretry::Immediately);
}

void UtmChannel::onSocketDisconnected()
{
    qCInfo(kavroUTMAuthorization) << "WebSocket disconnected";
    // UnknownSocketError is what the socket holds when no error has occurred. Together with the
    // normal close code it means that the peer ended the session on purpose, so its reason is
    // passed on with a different retry delay than for a failure.
    if (socket && socket->closeCode() == QWebSocketProtocol::CloseCodeNormal
        && socket->error() == QAbstractSocket::UnknownSocketError) {
        end(translated("Unauthorized successfully: %1").arg(socket->closeReason()), utmretry::AfterUnauthorizedMs);
        return;
    }
    end(translated("Unsanctioned disconnect"), utmretry::AfterFailureMs);
}

// ---- ending -----------------------------------------------------------------------------------

void UtmChannel::failOver(QString const& reason, qint64 retryMs)
{
    qCDebug(kavroUTMAuthorization) << "checkFailed";
    // With a single host the failure is final for this channel and the owner learns the retry
    // delay. With several, lost is not emitted here: the search goes on until a host answers or
    // the channel is closed.
    if (!hostCounter.moreThanOneHost()) {
        end(reason, retryMs);
        return;
    }
    deleteSocket();
    emit failingOver();
    const std::size_t movesBefore = hostCounter.frontMoves();
    const QString host = hostCounter.getUrl();
    const std::size_t moves = hostCounter.frontMoves();
    // A round is over when the front has just moved and the total is a multiple of the host count.
    // With 3 hosts, moves 1 and 2 go straight on and move 3 pauses. The first condition matters
    // when the front stayed where it was: a total still at 3 (or 0) would otherwise pause again on
    // every attempt.
    if (moves == movesBefore || moves % hostCounter.hostCount() != 0) {
        sendHttpsRequest(host);
        return;
    }
    // Every host has failed in turn: hosts that refuse at once would otherwise be cycled
    // thousands of times a second, each attempt logged and reported to the client.
    qCInfo(kavroUTMAuthorization) << "No UTM host could be reached; the next round starts in" << nextRoundPauseMs << "ms";
    pausedHost = host;
    roundPauseTimer->start(nextRoundPauseMs);
    // The pause doubles after each full round up to the limit: from a first pause p it runs p, 2p,
    // 4p and so on, until noteSuccess resets it.
    nextRoundPauseMs = std::min(nextRoundPauseMs * 2, LongestRoundPauseMs);
}

void UtmChannel::end(QString const& reason, qint64 retryMs)
{
    // Nothing of this attempt may report again (a TLS error is followed by the handshake
    // failure of the same socket).
    close();
    // Emitted last, when the timers are stopped and the socket is gone, so a slot that calls open
    // at once starts from a clean state.
    emit lost(reason, retryMs);
}

// Ends everything quietly: unlike end it emits no signal, and calling it again does no harm.
// Stopping the pause timer matters because a waiting round would otherwise start a new probe after
// the close.
void UtmChannel::close()
{
    qCDebug(kavroUTMAuthorization) << "Destroy Web Socket";
    deleteSocket();
    pingTimer->stop();
    roundPauseTimer->stop();
}

// Gives up an attempt at whatever stage it has reached: lookup, probe or socket. Each part is
// skipped if it is not active, so it can be called at any time.
void UtmChannel::deleteSocket()
{
    connectTimer->stop();
    if (hostLookupId != -1) {
        QHostInfo::abortHostLookup(hostLookupId);
        hostLookupId = -1;
    }
    if (probeReply) {
        // The disconnect has to come before the abort, whose finished signal would otherwise lead
        // to a WebSocket for the abandoned host.
        disconnect(probeReply, nullptr, this, nullptr);
        probeReply->abort();
        probeReply = nullptr;
    }
    if (socket) {
        disconnect(socket, nullptr, this, nullptr);
        // Deletion is deferred because this often runs inside one of the socket's own signals.
        socket->deleteLater();
        socket = nullptr;
    }
}

// ---- writing and reading ----------------------------------------------------------------------

void UtmChannel::send(QJsonObject const& object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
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
    const qint64 sent = socket->sendTextMessage(QString::fromUtf8(bytes));
    // Both sides count UTF-8 bytes, including the newline. The object {"a":1} takes 7 bytes, so 8
    // must be reported as sent; any other number ends the channel.
    if (sent != bytes.size()) {
        qCDebug(kavroUTMAuthorization) << "Error during send to web socket";
        end(translated("Error sending to the socket"), utmretry::AfterFailureMs);
    }
}

void UtmChannel::sendFinal(QByteArray const& text)
{
    if (!socket)
        return;
    // Unlike send, this adds no newline and does not check the result. The flush hands the
    // buffered data to the system now, for a caller that will not return to the event loop before
    // closing.
    socket->sendTextMessage(QString::fromUtf8(text));
    socket->flush();
}

void UtmChannel::onSocketMessage(QString const& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCDebug(kavroUTMAuthorization).nospace() << "Protocol error at " << error.offset << ": " << error.errorString();
        // The channel is not ended here: the close leads to the disconnected signal, and
        // onSocketDisconnected reports the loss.
        socket->close(QWebSocketProtocol::CloseCodeProtocolError, translated("Error parsing JSON"));
        return;
    }
    // Text such as [1] is valid JSON but gets this far, because messages must be objects.
    if (!document.isObject()) {
        qCDebug(kavroUTMAuthorization) << "Protocol error. Root is not an object.";
        socket->close(QWebSocketProtocol::CloseCodeProtocolError, translated("Received JSON is not an object"));
        return;
    }
    emit message(document.object());
}

// ---- the connection as it stands --------------------------------------------------------------

bool UtmChannel::moreThanOneHost() const
{
    return hostCounter.moreThanOneHost();
}

QString UtmChannel::currentHost() const
{
    // This is the host from the counter's list. After a redirect the socket may be connected to
    // another one, which socketUrl holds.
    return hostCounter.getUrlWithoutDecrement();
}

QHostAddress UtmChannel::peerAddress() const
{
    return socket ? socket->peerAddress() : QHostAddress();
}

QSslCertificate UtmChannel::peerCertificate() const
{
    // Without a socket, or before the handshake has delivered a certificate, the result is a null
    // certificate; callers have to expect that.
    return socket ? socket->sslConfiguration().peerCertificate() : QSslCertificate();
}

QString UtmChannel::verifiedHost() const
{
    return controlchannel::verifiedHost(socketUrl, peerCertificate(), QString::fromLatin1(UtmFixedPeerName));
}

QStringList UtmChannel::kerberosTargets(bool certificateVerified) const
{
    return controlchannel::kerberosTargets(socketUrl, peerCertificate(), certificateVerified);
}

QByteArray UtmChannel::peerCertificateDer() const
{
    return peerCertificate().toDer();
}

QSslConfiguration const& UtmChannel::tlsConfiguration() const
{
    // Refers to the member itself, which open replaces and createWebSocket may change; copy it if
    // it has to stay as it is.
    return sslConfiguration;
}

void UtmChannel::noteSuccess()
{
    // The channel does not call this on connecting, so a host that accepts connections but fails
    // afterwards does not shorten the pause. The owner decides what counts as success.
    nextRoundPauseMs = FirstRoundPauseMs;
}
