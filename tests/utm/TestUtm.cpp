/*
 * Plays a TLS server that tells plain HTTPS requests from WebSocket upgrades on the same port.
 * Connections reach onPending(), and their decrypted bytes go to onEncryptedData(), which answers
 * a probe itself or hands the socket to a QWebSocketServer that does not listen on its own.
 * acceptWebSocket() keeps one current connection, and onText() matches its messages against the
 * scripted rules. TLS settings are read when a port is opened, so requireClientCertificate() must
 * come before listen() or listenOnDescriptor().
 */
#include "TestUtm.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

// A TLS record carrying a fatal "handshake_failure" alert: the client's handshake fails at once.
const QByteArray handshakeFailureAlert = QByteArray::fromHex("15030300020228");

// The name must be given in lower case. Only the first colon splits, so "Host: utm.test:443" gives
// "utm.test:443"; trimming also drops the '\r' left by splitting at '\n'. The first matching line
// wins.
QByteArray headerValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
    }
}

} // namespace

TestUtm::Action TestUtm::Action::send(const QJsonObject& object)
{
    Action a;
    a.kind = Kind::Send;
    a.object = object;
    return a;
}

TestUtm::Action TestUtm::Action::sendRaw(const QString& text)
{
    Action a;
    a.kind = Kind::SendRaw;
    a.raw = text;
    return a;
}

TestUtm::Action TestUtm::Action::close(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    Action a;
    a.kind = Kind::Close;
    a.closeCode = code;
    a.closeReason = reason;
    return a;
}

TestUtm::Action TestUtm::Action::freeze()
{
    Action a;
    a.kind = Kind::Freeze;
    return a;
}

TestUtm::Action TestUtm::Action::invoke(std::function<void()> call)
{
    Action a;
    a.kind = Kind::Call;
    a.call = std::move(call);
    return a;
}

// The WebSocket server is NonSecureMode because the sockets handed to it have already been through
// TLS in QSslServer.
TestUtm::TestUtm(const QSslCertificate& certificate, const QSslKey& key, QObject* parent)
    : QObject(parent)
    , m_certificate(certificate)
    , m_key(key)
    , m_wsServer(std::make_unique<QWebSocketServer>(QStringLiteral("TestUtm"), QWebSocketServer::NonSecureMode))
{
    connect(m_wsServer.get(), &QWebSocketServer::newConnection, this, &TestUtm::acceptWebSocket);
}

// The socket is a child that ~QObject would delete only after the members are gone, so the
// connection is ended here while they still exist.
TestUtm::~TestUtm()
{
    if (m_socket)
        m_socket->abort();
}

QTcpServer* TestUtm::makeServer(PortMode mode)
{
    // A plain TCP server leaves the client's TLS greeting as raw bytes, which onPending() answers
    // with the alert.
    if (mode == PortMode::RefuseTls)
        return new QTcpServer(this);
    auto* ssl = new QSslServer(this);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(m_certificate);
    conf.setPrivateKey(m_key);
    conf.setAllowedNextProtocols({QByteArrayLiteral("mqtt"), QByteArrayLiteral("http/1.1")});
    // VerifyPeer fails the handshake of a client without a certificate from these CAs; with none
    // set, the client is not asked for one.
    if (!m_clientCas.isEmpty()) {
        conf.setCaCertificates(m_clientCas);
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    } else {
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    ssl->setSslConfiguration(conf);
    // Recorded when the handshake starts, so one that fails later still counts. RefuseTls ports do
    // not appear here; they report through tlsRefused().
    connect(ssl, &QSslServer::startedEncryptionHandshake, this,
            [this, ssl](QSslSocket*) { m_tlsAttemptPorts.append(ssl->serverPort()); });
    return ssl;
}

void TestUtm::adopt(QTcpServer* server, PortMode mode)
{
    m_servers.append(server);
    // Unlike newConnection, this signal comes once the socket is in the pending queue, which for
    // QSslServer means after the handshake.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, [this, server, mode] { onPending(server, mode); });
}

bool TestUtm::listen(const QHostAddress& address, quint16 port, PortMode mode)
{
    QTcpServer* server = makeServer(mode);
    if (!server->listen(address, port)) {
        qWarning() << "TestUtm cannot listen on" << address << port << server->errorString();
        delete server;
        return false;
    }
    adopt(server, mode);
    return true;
}

bool TestUtm::listenOnDescriptor(qintptr descriptor, PortMode mode)
{
    QTcpServer* server = makeServer(mode);
    if (!server->setSocketDescriptor(descriptor)) {
        qWarning() << "TestUtm cannot take over socket" << descriptor << server->errorString();
        delete server;
        return false;
    }
    adopt(server, mode);
    return true;
}

void TestUtm::requireClientCertificate(const QList<QSslCertificate>& caCertificates)
{
    m_clientCas = caCertificates;
}

void TestUtm::setProbeAnswer(int status, const QByteArray& location)
{
    m_probeStatus = status;
    m_probeLocation = location;
}

// The path must equal the request target exactly, query included. A second call for the same path
// replaces the first.
void TestUtm::serveFile(const QString& path, const QByteArray& body, int status)
{
    m_files.insert(path, {status, body});
}

void TestUtm::on(const QString& type, const QList<Action>& actions)
{
    // Rules of the same type queue up: two for "authorize" answer the first and the second such
    // message.
    m_rules.append({type, actions});
}

// Each rule serves one message, so a client that connects again needs another call.
void TestUtm::scriptAuthorized(const QString& connectionType, const QString& welcomeUrl)
{
    on(QStringLiteral("version"), {Action::send({{"type", "update"}, {"need_update", false}})});
    QJsonObject state{{"type", "auth_state"}, {"authorized", true}, {"connection_type", connectionType}};
    if (!welcomeUrl.isEmpty())
        state.insert(QStringLiteral("welcome_url"), welcomeUrl);
    on(QStringLiteral("authorize"), {Action::send(state)});
}

void TestUtm::onPending(QTcpServer* server, PortMode mode)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        const quint16 port = server->serverPort();
        if (mode == PortMode::RefuseTls) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, port] {
                // Input is drained first, since closing a socket with unread bytes can reset the
                // connection and lose the alert.
                socket->readAll();
                socket->write(handshakeFailureAlert);
                socket->disconnectFromHost();
                emit tlsRefused(port);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        auto* ssl = qobject_cast<QSslSocket*>(socket);
        connect(ssl, &QSslSocket::readyRead, this, [this, ssl] { onEncryptedData(ssl); });
        connect(ssl, &QSslSocket::disconnected, ssl, &QObject::deleteLater);
        // Data decrypted before readyRead was connected would raise no further signal, so it is
        // handled now.
        if (ssl->bytesAvailable())
            onEncryptedData(ssl);
    }
}

void TestUtm::onEncryptedData(QSslSocket* socket)
{
    // Peeking leaves the bytes in place: a partial header is looked at again when more arrives,
    // and QWebSocketServer must read the upgrade request itself.
    const QByteArray buffered = socket->peek(socket->bytesAvailable());
    const int end = buffered.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray head = buffered.left(end);
    if (headerValue(head, "upgrade").toLower() == "websocket") {
        // From here the WebSocket owns the stream. Our reader would otherwise take its frames, and
        // deleteLater would delete the socket behind its back.
        disconnect(socket, &QSslSocket::readyRead, this, nullptr);
        disconnect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        m_lastAlpn = socket->sslConfiguration().nextNegotiatedProtocol();
        m_lastClientCertificate = socket->peerCertificate();
        // Must precede the hand-over, as acceptWebSocket() reports the last port in this list.
        m_websocketPorts.append(socket->localPort());
        m_tcp = socket;
        m_wsServer->handleConnection(socket);
        return;
    }
    // Consumes the header and its four-byte blank-line ending: with end at 20, 24 bytes are read.
    socket->read(end + 4);
    answerProbe(socket, head);
}

void TestUtm::answerProbe(QSslSocket* socket, const QByteArray& head)
{
    const QList<QByteArray> requestLine = head.left(head.indexOf('\r')).split(' ');
    Probe probe;
    probe.host = QString::fromLatin1(headerValue(head, "host"));
    probe.port = socket->localPort();
    probe.path = requestLine.size() > 1 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_probes.append(probe);
    // The connection stays open without an answer, but the signal still tells the test that the
    // request came.
    if (m_holdHttp) {
        emit probeReceived(probe.host, probe.port);
        return;
    }

    const auto file = m_files.constFind(probe.path);
    const int status = file == m_files.constEnd() ? m_probeStatus : file->first;
    const QByteArray body = file == m_files.constEnd() ? QByteArray() : file->second;
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    // The redirect belongs to the probe answer only; a served file never carries it.
    if (!m_probeLocation.isEmpty() && file == m_files.constEnd())
        answer += "Location: " + m_probeLocation + "\r\n";
    // With 100 announced for a 10-byte body, 10 bytes go out before the close, so the client sees
    // a cut-off download.
    const qint64 length = m_announcedLengths.value(probe.path, body.size());
    answer += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(answer);
    // Closes only after the pending answer has been written.
    socket->disconnectFromHost();
    emit probeReceived(probe.host, probe.port);
}

void TestUtm::acceptWebSocket()
{
    while (QWebSocket* socket = m_wsServer->nextPendingConnection()) {
        // A new connection replaces the current one, so send(), close() and isConnected() refer to
        // the newest.
        if (m_socket)
            m_socket->abort();
        m_socket = socket;
        socket->setParent(this);
        connect(socket, &QWebSocket::textMessageReceived, this, &TestUtm::onText);
        // The handler captures its own socket, so the close code is right even when m_socket
        // already points to a successor.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_lastCloseCode = socket->closeCode();
            socket->deleteLater();
            emit websocketDisconnected();
        });
        emit websocketConnected(m_websocketPorts.isEmpty() ? 0 : m_websocketPorts.last());
    }
}

void TestUtm::onText(const QString& text)
{
    m_received.append(text);
    // Emitted before the rules are searched, so a directly connected slot can still add the rule
    // that answers this message. Text that is not a JSON object has an empty type.
    emit textReceived(text);
    const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
    for (qsizetype i = 0; i < m_rules.size(); ++i) {
        if (m_rules.at(i).first != type)
            continue;
        // The rule is taken out before its actions run, because a Call action may add rules and
        // change the list.
        const QList<Action> actions = m_rules.takeAt(i).second;
        for (const Action& action : actions)
            run(action);
        return;
    }
}

void TestUtm::run(const Action& action)
{
    switch (action.kind) {
    case Action::Kind::Send: send(action.object); break;
    case Action::Kind::SendRaw: sendRaw(action.raw); break;
    case Action::Kind::Close: close(action.closeCode, action.closeReason); break;
    case Action::Kind::Freeze: freeze(); break;
    case Action::Kind::Call: action.call(); break;
    }
}

void TestUtm::send(const QJsonObject& object)
{
    sendRaw(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

void TestUtm::sendRaw(const QString& text)
{
    if (m_socket)
        m_socket->sendTextMessage(text);
}

void TestUtm::close(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    if (m_socket)
        m_socket->close(code, reason);
}

// Drops every receiver of the TCP socket's readyRead, the WebSocket's own included, while the
// connection stays open. Nothing here connects them again.
void TestUtm::freeze()
{
    if (m_tcp)
        disconnect(m_tcp, &QIODevice::readyRead, nullptr, nullptr);
}

bool TestUtm::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

QList<QJsonObject> TestUtm::receivedOfType(const QString& type) const
{
    QList<QJsonObject> result;
    for (const QString& text : m_received) {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        if (object.value(QStringLiteral("type")).toString() == type)
            result.append(object);
    }
    return result;
}
