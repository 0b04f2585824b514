/*
 * Carries JSON objects between the client and the service over a local socket. open() builds a
 * socket and wires its signals; once it connects, the peer's credentials decide between
 * connected() and peerRefused(), and the first of these is the cue for sendOpening(). The request
 * methods build their object with the types of ChannelMessages.h and hand it to send(). Incoming
 * objects enter at onMessage(), which sorts them by number or by type name into onNumberedEvent()
 * or onTypedMessage(), and leave as signals. One socket and one reopening timer are shared by all
 * of this.
 */
#include "ServiceChannel.h"

#include "ChannelMessages.h"
#include "LogRedaction.h"
#include "OsSpecific.h"

#include <QJsonDocument>
#include <QLocale>
#include <exception>
#include <limits>

Q_LOGGING_CATEGORY(kavroAuthorization, "kavroAuthorization", QtDebugMsg)

using namespace clientchannel;

namespace {

// A retry time beyond what the client's timer takes reads as none.
int retryDelayMs(qint64 timeout)
{
    // The range is tested on the 64-bit value, before the narrowing could wrap it: 30000 passes
    // unchanged, while 3000000000 exceeds an int and gives 0, which the signal's receivers read as
    // no retry time.
    if (timeout < std::numeric_limits<int>::min() || timeout > std::numeric_limits<int>::max())
        return 0;
    return int(timeout);
}

States stateOf(int number)
{
    return States(std::uint8_t(number));
}

} // namespace

ServiceChannel::ServiceChannel(QObject* parent)
    : QObject(parent)
{
    // A very coarse timer keeps only whole-second accuracy, so a delay such as 1500 ms is not met
    // exactly.
    reopenTimer.setTimerType(Qt::VeryCoarseTimer);
    reopenTimer.setSingleShot(true);
    connect(&reopenTimer, &QTimer::timeout, this, &ServiceChannel::open);
}

ServiceChannel::~ServiceChannel()
{
    // The members are destroyed after this body, while the QObject base still holds its
    // connections. Without the disconnect, a signal sent during the socket's teardown would reach
    // a half-destroyed channel.
    if (socket)
        socket->disconnect(this);
}

void ServiceChannel::open()
{
    // An open() called directly while a reopening is pending must cancel it, or the timer would
    // later replace the new connection.
    reopenTimer.stop();
    // The old socket is silenced before the assignment below destroys it; a late disconnected or
    // error signal from it would be taken for news of the new connection.
    if (socket)
        socket->disconnect(this);
    socket = std::make_unique<TLocalSocket>(new QLocalSocket());
    // The signals are wired before connectToServer(), because a local socket can report success or
    // failure before that call returns.
    connect(socket.get(), &TLocalSocket::connected, this, &ServiceChannel::onConnected);
    connect(socket.get(), &TLocalSocket::disconnected, this, &ServiceChannel::disconnected);
    connect(socket.get(), &TLocalSocket::errorOccurred, this, &ServiceChannel::errorOccurred);
    connect(socket.get(), &TLocalSocket::newMessage, this, &ServiceChannel::onMessage);
    socket->connectToServer(TLocalSocket::getPlatformSpecificServerName(), QIODeviceBase::ReadWrite);
}

void ServiceChannel::reopenIn(int delayMs)
{
    reopenTimer.start(delayMs);
}

QString ServiceChannel::errorString() const
{
    // Before the first open() there is no socket, and the text is a null string.
    return socket ? socket->errorString() : QString();
}

void ServiceChannel::onConnected()
{
    qCDebug(kavroAuthorization) << "Connected to" << socket->serverName();
    // Starts as false so that an exception from the check ends in peerRefused() like a negative
    // answer. One of the two signals is emitted per connection, and neither branch closes the
    // socket: that is left to the receiver.
    bool peerIsAdmin = false;
    try {
        peerIsAdmin = os_specific::socketPeerRunsAsAdminGroup(int(socket->socketDescriptor()));
    } catch (const std::exception& e) {
        // Credentials that cannot be read never pass as an administrator's.
        qCWarning(kavroAuthorization) << "Unable to check the Service's credentials:" << e.what();
    }
    if (peerIsAdmin)
        emit connected();
    else
        emit peerRefused();
}

void ServiceChannel::send(const QJsonObject& object) const
{
    // This only tells whether open() has ever run, not whether the connection is up or its peer
    // was accepted; callers wait for connected() before they send.
    if (!socket) {
        qCCritical(kavroAuthorization) << "error. server socket is NULL";
        return;
    }
    socket->sendMessage(object);
}

void ServiceChannel::sendOpening()
{
    qCDebug(kavroAuthorization).noquote() << QStringLiteral("Sending client version: %1.%2.%3 company name: %4")
                                                 .arg(VersionMajor)
                                                 .arg(VersionMinor)
                                                 .arg(VersionPatch)
                                                 .arg(QLatin1String(CompanyName));
    // Three separate messages, in this order. The answer to the last one returns through
    // onNumberedEvent() as GetJsonConfigResponse and leaves as jsonConfigReceived().
    send(ClientVersionRequest{QLatin1String(CompanyName), VersionMajor, VersionMinor, VersionPatch}.toJson());
    const QString locale = QLocale::system().name();
    qCDebug(kavroAuthorization) << "Sending client locale: " << locale;
    send(ClientLocaleRequest{locale}.toJson());
    qCDebug(kavroAuthorization) << "Requested JSON config get";
    send(Numbered{MessageType::GetJsonConfig}.toJson());
}

void ServiceChannel::sendAuthorize(const QString& login, const QString& password, const QString& host)
{
    // The request takes the host first, unlike this method's parameters. All three are strings, so
    // a swapped order would still compile. The object holds the password and is not logged here.
    send(AuthorizeRequest{host, login, password}.toJson());
}

void ServiceChannel::sendSsoAuthorize(const QString& host, const QString& domain)
{
    send(SsoAuthorizeRequest{host, domain}.toJson());
}

void ServiceChannel::sendSsoToken(const QString& token)
{
    send(SsoTokenRequest{token}.toJson());
}

void ServiceChannel::sendUnauthorize()
{
    send(bareRequest(type::Unauthorize));
}

void ServiceChannel::sendSecondFactorCode(const QString& code)
{
    send(TwoFactorCodeRequest{code}.toJson());
}

void ServiceChannel::sendDeviceVpnConfigGet()
{
    qCDebug(kavroAuthorization) << "Request devicevpn_config_get";
    // The request goes out under a type name, but the profile comes back as the numbered event
    // DeviceVpnConfig.
    send(bareRequest(type::DeviceVpnConfigGet));
}

void ServiceChannel::sendDeviceVpnConfigSet(const QJsonObject& change)
{
    qCDebug(kavroAuthorization).noquote() << "Request devicevpn_config_set"
                                          << QJsonDocument(change).toJson(QJsonDocument::Indented);
    send(DeviceVpnConfigSetRequest{change}.toJson());
}

void ServiceChannel::sendSetJsonConfig(const QJsonObject& document)
{
    qCDebug(kavroAuthorization).noquote() << "Requested set-json-config"
                                          << QJsonDocument(document).toJson(QJsonDocument::Indented);
    // The document travels as the numbered message's value; the verdict arrives later through
    // setJsonConfigAnswered().
    send(Numbered{MessageType::SetJsonConfig, document}.toJson());
}

void ServiceChannel::sendResetJsonConfig()
{
    qCDebug(kavroAuthorization) << "Requested JSON config reset";
    send(Numbered{MessageType::ResetJsonConfig}.toJson());
}

void ServiceChannel::sendPrintJsonConfig()
{
    qCDebug(kavroAuthorization) << "Requested JSON config print";
    send(Numbered{MessageType::PrintJsonConfig}.toJson());
}

void ServiceChannel::onMessage(const QJsonObject& object)
{
    // Tokens the UTM hands over (Kerberos continuation, session) never reach the log.
    qCDebug(kavroAuthorization).noquote() << "new message:" << redactedJsonText(object);
    // A "message_type" 0 (or one that is no whole number) leaves the message to its "type".
    const std::optional<Numbered> numbered = Numbered::fromJson(object);
    // The number wins: a message with both a non-zero number and a "type" is handled by number
    // alone, and its "type" is never looked at.
    if (numbered && toInt(numbered->type) != 0) {
        onNumberedEvent(*numbered, object);
        return;
    }
    const QJsonValue typeValue = object.value(key::Type);
    // A "type" that is absent or not a string ends here without a warning; the debug line above is
    // its only trace.
    if (typeValue.isString())
        onTypedMessage(typeValue.toString(), object);
}

void ServiceChannel::onNumberedEvent(const Numbered& event, const QJsonObject& object)
{
    // The Qt conversions below do not fail on a value of the wrong JSON kind but yield an empty
    // object, array or string, so the signal is still emitted and its receiver must accept empty
    // data.
    const QJsonValue& value = event.value;
    switch (event.type) {
    case MessageType::WgStatistics:
        emit wgStatisticsReceived(value.toObject());
        break;
    case MessageType::DeviceVpnConfig: {
        const DeviceVpnConfigReply reply = *DeviceVpnConfigReply::fromJson(object);
        emit deviceVpnConfigReceived(reply.profile, reply.message);
        break;
    }
    case MessageType::ClientCommand:
        emit clientCommandReceived(value.toArray());
        break;
    case MessageType::DeviceVpnEnabled:
        // Only a JSON true counts as enabled; a number 1 or the text "true" reads as false.
        emit deviceVpnEnabledReceived(value.toBool(false));
        break;
    case MessageType::GetJsonConfigResponse:
        // An object is the document itself; otherwise the service sends the document as text.
        emit jsonConfigReceived(value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                                 : value.toString().toUtf8());
        break;
    case MessageType::SetJsonConfigResponse:
        emit setJsonConfigAnswered(value.toString());
        break;
    case MessageType::ResetJsonConfigResponse:
        emit resetJsonConfigAnswered(value.toString());
        break;
    case MessageType::PrintJsonConfigResponse:
        // An object arrives as the document with an empty answer text; any other value gives no
        // document, and a string value is then the answer.
        emit printJsonConfigAnswered(value.isObject() ? std::optional<QJsonObject>(value.toObject()) : std::nullopt,
                                     value.toString());
        break;
    default:
        qCWarning(kavroAuthorization) << "Undefined message from the Service";
        break;
    }
}

void ServiceChannel::onTypedMessage(const QString& messageType, const QJsonObject& object)
{
    // A known type whose parser refuses the message (a state, level or subject of another type) is
    // dropped without a word; only an unknown type is reported.
    if (messageType == type::AuthState) {
        if (const auto message = AuthState::fromJson(object))
            emit authStateReceived(stateOf(message->state), message->message, retryDelayMs(message->timeout),
                                   message->permanent);
    } else if (messageType == type::UpdateAuthState) {
        if (const auto message = UpdateAuthState::fromJson(object))
            emit authStateTextReceived(stateOf(message->state), message->message);
    } else if (messageType == type::DeviceState) {
        const DeviceState message = *DeviceState::fromJson(object);
        emit deviceVpnStateReceived(message.state, message.message);
    } else if (messageType == type::AuthServer) {
        emit authServerReceived(AuthServer::fromJson(object)->server);
    } else if (messageType == type::Notice) {
        if (const auto message = Notice::fromJson(object))
            emit serviceMessageReceived(message->level, message->message);
    } else if (messageType == type::SsoGenToken) {
        const TokenRequest message = *TokenRequest::fromJson(object);
        emit ssoTokenRequested(message.utmDomain, message.accessToken);
    } else if (messageType == type::Control) {
        if (const auto message = Control::fromJson(object))
            emit controlReceived(message->subject, message->value, message->payload);
    } else {
        // The message is dropped and the connection stays as it is.
        qCWarning(kavroAuthorization) << "Undefined message from the Service";
    }
}
