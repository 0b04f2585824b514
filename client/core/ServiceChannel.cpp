#include "ServiceChannel.h"

#include "ChannelNames.h"
#include "LogRedaction.h"
#include "MessageType.h"
#include "OsSpecific.h"

#include <QJsonDocument>
#include <QLocale>
#include <exception>

Q_LOGGING_CATEGORY(kavroAuthorization, "kavroAuthorization", QtDebugMsg)

namespace key = clientchannel::key;
namespace type = clientchannel::type;

namespace {

QString text(const QJsonObject& object, QLatin1String name)
{
    return object.value(name).toString();
}

QJsonObject numberedEvent(int messageType)
{
    return QJsonObject{{key::MessageType, messageType}};
}

} // namespace

ServiceChannel::ServiceChannel(QObject* parent)
    : QObject(parent)
{
    reopenTimer.setTimerType(Qt::VeryCoarseTimer);
    reopenTimer.setSingleShot(true);
    connect(&reopenTimer, &QTimer::timeout, this, &ServiceChannel::open);
}

ServiceChannel::~ServiceChannel()
{
    if (socket)
        socket->disconnect(this);
}

void ServiceChannel::open()
{
    reopenTimer.stop();
    if (socket)
        socket->disconnect(this);
    socket = std::make_unique<TLocalSocket>(new QLocalSocket());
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
    return socket ? socket->errorString() : QString();
}

void ServiceChannel::onConnected()
{
    qCDebug(kavroAuthorization) << "Connected to" << socket->serverName();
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
    send(QJsonObject{{key::Type, type::ClientVersion},
                     {key::VersionMajor, VersionMajor},
                     {key::VersionMinor, VersionMinor},
                     {key::VersionPatch, VersionPatch},
                     {key::CompanyName, QLatin1String(CompanyName)}});
    const QString locale = QLocale::system().name();
    qCDebug(kavroAuthorization) << "Sending client locale: " << locale;
    send(QJsonObject{{key::Type, type::ClientLocale}, {key::Locale, locale}});
    qCDebug(kavroAuthorization) << "Requested JSON config get";
    send(numberedEvent(toInt(MessageType::GetJsonConfig)));
}

void ServiceChannel::sendAuthorize(const QString& login, const QString& password, const QString& host)
{
    send(QJsonObject{{key::Type, type::Authorize}, {key::Login, login}, {key::Password, password}, {key::UtmHost, host}});
}

void ServiceChannel::sendSsoAuthorize(const QString& host, const QString& domain)
{
    send(QJsonObject{{key::Type, type::SsoAuthorize}, {key::UtmHost, host}, {key::DcDomain, domain}});
}

void ServiceChannel::sendSsoToken(const QString& token)
{
    send(QJsonObject{{key::Type, type::SsoToken}, {key::Token, token}});
}

void ServiceChannel::sendUnauthorize()
{
    send(QJsonObject{{key::Type, type::Unauthorize}});
}

void ServiceChannel::sendSecondFactorCode(const QString& code)
{
    send(QJsonObject{{key::Type, type::TwoFactorCode}, {key::TwoFactorCode, code}});
}

void ServiceChannel::sendDeviceVpnConfigGet()
{
    qCDebug(kavroAuthorization) << "Request devicevpn_config_get";
    send(QJsonObject{{key::Type, type::DeviceVpnConfigGet}});
}

void ServiceChannel::sendDeviceVpnConfigSet(const QJsonObject& change)
{
    qCDebug(kavroAuthorization).noquote() << "Request devicevpn_config_set"
                                          << QJsonDocument(change).toJson(QJsonDocument::Indented);
    send(QJsonObject{{key::Type, type::DeviceVpnConfigSet}, {key::DeviceVpnConfigObject, change}});
}

void ServiceChannel::sendSetJsonConfig(const QJsonObject& document)
{
    qCDebug(kavroAuthorization).noquote() << "Requested set-json-config"
                                          << QJsonDocument(document).toJson(QJsonDocument::Indented);
    QJsonObject request = numberedEvent(toInt(MessageType::SetJsonConfig));
    request.insert(key::Message, document);
    send(request);
}

void ServiceChannel::sendResetJsonConfig()
{
    qCDebug(kavroAuthorization) << "Requested JSON config reset";
    send(numberedEvent(toInt(MessageType::ResetJsonConfig)));
}

void ServiceChannel::sendPrintJsonConfig()
{
    qCDebug(kavroAuthorization) << "Requested JSON config print";
    send(numberedEvent(toInt(MessageType::PrintJsonConfig)));
}

void ServiceChannel::onMessage(const QJsonObject& object)
{
    // Tokens the UTM hands over (Kerberos continuation, session) never reach the log.
    qCDebug(kavroAuthorization).noquote() << "new message:" << redactedJsonText(object);
    const int messageType = object.value(key::MessageType).toInt();
    if (object.contains(key::MessageType) && messageType != 0) {
        onNumberedEvent(messageType, object);
        return;
    }
    const QJsonValue typeValue = object.value(key::Type);
    if (typeValue.isString())
        onTypedMessage(typeValue.toString(), object);
}

void ServiceChannel::onNumberedEvent(int messageType, const QJsonObject& object)
{
    const QJsonValue message = object.value(key::Message);
    switch (messageType) {
    case toInt(MessageType::WgStatistics):
        emit wgStatisticsReceived(object.value(key::WireguardStatistics).toObject());
        break;
    case toInt(MessageType::DeviceVpnConfig):
        emit deviceVpnConfigReceived(object.value(key::DeviceVpnConfigObject).toObject(),
                                     message.isUndefined() ? std::nullopt : std::optional<QString>(message.toString()));
        break;
    case toInt(MessageType::ClientCommand):
        emit clientCommandReceived(object.value(key::ClientCommand).toArray());
        break;
    case toInt(MessageType::DeviceVpnEnabled):
        emit deviceVpnEnabledReceived(object.value(key::DeviceVpnEnabled).toBool(false));
        break;
    case toInt(MessageType::GetJsonConfigResponse):
        // An object is the document itself; otherwise the service sends the document as text.
        emit jsonConfigReceived(message.isObject() ? QJsonDocument(message.toObject()).toJson(QJsonDocument::Compact)
                                                   : message.toString().toUtf8());
        break;
    case toInt(MessageType::SetJsonConfigResponse):
        emit setJsonConfigAnswered(message.toString());
        break;
    case toInt(MessageType::ResetJsonConfigResponse):
        emit resetJsonConfigAnswered(message.toString());
        break;
    case toInt(MessageType::PrintJsonConfigResponse):
        emit printJsonConfigAnswered(message.isObject() ? std::optional<QJsonObject>(message.toObject()) : std::nullopt,
                                     message.toString());
        break;
    default:
        qCWarning(kavroAuthorization) << "Undefined message from the Service";
        break;
    }
}

void ServiceChannel::onTypedMessage(const QString& messageType, const QJsonObject& object)
{
    if (messageType == type::AuthState) {
        const QJsonValue state = object.value(key::State);
        if (!state.isDouble())
            return;
        emit authStateReceived(States(std::uint8_t(state.toInt())), text(object, key::Message),
                               object.value(key::Timeout).toInt(0), object.value(key::Permanent).toBool(false));
    } else if (messageType == type::UpdateAuthState) {
        const QJsonValue state = object.value(key::State);
        if (state.isDouble())
            emit authStateTextReceived(States(std::uint8_t(state.toInt())), text(object, key::Message));
    } else if (messageType == type::DeviceState) {
        const QJsonValue state = object.value(key::State);
        const QJsonValue message = object.value(key::Message);
        emit deviceVpnStateReceived(state.isDouble() ? std::optional<int>(state.toInt()) : std::nullopt,
                                    message.isUndefined() ? std::nullopt : std::optional<QString>(message.toString()));
    } else if (messageType == type::AuthServer) {
        emit authServerReceived(text(object, key::Message));
    } else if (messageType == type::Notice) {
        const QJsonValue level = object.value(key::Level);
        if (level.isDouble())
            emit serviceMessageReceived(level.toInt(), text(object, key::Message));
    } else if (messageType == type::SsoGenToken) {
        emit ssoTokenRequested(text(object, key::UtmDomain), text(object, key::AccessToken));
    } else if (messageType == type::Control) {
        const QJsonValue subject = object.value(key::Subject);
        const QJsonValue value = object.value(key::Value);
        if (subject.isString() && value.isString())
            emit controlReceived(subject.toString(), value.toString(), object.value(key::Payload).toObject());
    } else {
        qCWarning(kavroAuthorization) << "Undefined message from the Service";
    }
}
