#include "ClientConnection.h"

#include "MessageType.h"
#include "OsSpecific.h"
#include "TLocalSocket.h"

#include <QJsonDocument>
#include <QTimer>
#include <cmath>
#include <poll.h>
#include <limits>

Q_LOGGING_CATEGORY(kavroClientConnection, "kavroClientConnection", QtDebugMsg)

namespace {

const QString companyName = QStringLiteral("Kavro");
const QString programVersion = QStringLiteral("20.1.652.0");
const QString defaultConfigReply = QStringLiteral("{\"default_config\": true}");

// How long a reply written right before the process ends or a socket is dropped may take.
constexpr int flushTimeoutMs = 2000;
// A refused connection stays open this long for its client to read the refusal, and at most this
// many at once: a flood of connections is closed at once, as before.
constexpr int refusalLingerMs = 2000;
constexpr int maxLingeringRefusals = 16;
int lingeringRefusals = 0;

QJsonObject messageTypeObject(MessageType type, const char* key, const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("message_type"), static_cast<int>(type)}, {QLatin1String(key), value}};
}

QJsonObject controlObject(const QString& subject, const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("control")},
                       {QStringLiteral("subject"), subject},
                       {QStringLiteral("value"), value}};
}

} // namespace

ClientConnection::ClientConnection(QLocalSocket& socket, SharedPointerConfig configuration)
    : rawSocket(&socket)
    , socket(std::make_unique<TLocalSocket>(&socket))
    , configuration(std::move(configuration))
{
    qCDebug(kavroClientConnection) << "ClientConnection";
    connect(this->socket.get(), &TLocalSocket::disconnected, this, [this] {
        qCDebug(kavroClientConnection) << "client disconnected, socket:" << rawSocket;
        emit disconnected();
    });
    connect(this->socket.get(), &TLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError code) {
        if (mayLogWarning())
            qCWarning(kavroClientConnection) << "socket error" << code << this->socket->errorString();
        emit errorOccurred();
    });
    connect(this->socket.get(), &TLocalSocket::newMessage, this, &ClientConnection::onClientSocketMessage);
}

ClientConnection::~ClientConnection()
{
    // The socket may still report while it closes; nobody listens any more.
    socket->disconnect(this);
}

void ClientConnection::sendMessage(const QJsonObject& object)
{
    if (serviceEnding)
        return;
    socket->sendMessage(object);
}

void ClientConnection::onServiceEnding()
{
    serviceEnding = true;
}

void ClientConnection::flush()
{
    while (rawSocket->bytesToWrite() > 0 && rawSocket->waitForBytesWritten(flushTimeoutMs)) {
    }
}

bool ClientConnection::peerHasClosed() const
{
    if (rawSocket->state() != QLocalSocket::ConnectedState)
        return true;
    pollfd descriptor{static_cast<int>(rawSocket->socketDescriptor()), POLLRDHUP, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

bool ClientConnection::mayLogWarning()
{
    switch (warnings.next()) {
    case WarningLimit::Verdict::Log:
        return true;
    case WarningLimit::Verdict::AnnounceSuppression:
        qCWarning(kavroClientConnection) << "Too many warnings from this client; further ones are not logged for a while";
        return false;
    case WarningLimit::Verdict::Drop:
        break;
    }
    return false;
}

bool ClientConnection::socketPeerRunsAsAdminGroup() const
{
    try {
        return os_specific::socketPeerRunsAsAdminGroup(static_cast<int>(socket->socketDescriptor()));
    } catch (const std::exception& e) {
        qCWarning(kavroClientConnection) << "Can't check the client's credentials:" << e.what();
        return false;
    }
}

void ClientConnection::sendShowClientMessage()
{
    qCDebug(kavroClientConnection) << "sendShowClientMessage";
    sendMessage(controlObject(QStringLiteral("isVisible"), QStringLiteral("show")));
}

void ClientConnection::sendDenySecondSession(QLocalSocket& refused)
{
    qCDebug(kavroClientConnection) << "sendDenySecondSession";
    sendShowClientMessage();
    auto* temporary = new TLocalSocket(&refused);
    temporary->sendMessage(controlObject(QStringLiteral("isRunning"), tr("Application is already running")));
    // Deliver the refusal before the connection goes away with the wrapper.
    while (refused.bytesToWrite() > 0 && refused.waitForBytesWritten(flushTimeoutMs)) {
    }
    if (lingeringRefusals >= maxLingeringRefusals) {
        temporary->disconnectFromServer();
        delete temporary;
        return;
    }
    // Closed at once, the refused client's own first request can fail to write before it has
    // read the refusal, and that client then reports that it could not connect at all. So the
    // connection stays open, its requests unanswered, until the client closes it or the linger
    // time passes; it goes with this connection too.
    ++lingeringRefusals;
    temporary->setParent(this);
    connect(temporary, &QObject::destroyed, [] { --lingeringRefusals; });
    connect(temporary, &TLocalSocket::disconnected, temporary, &QObject::deleteLater);
    connect(temporary, &TLocalSocket::errorOccurred, temporary, &QObject::deleteLater);
    QTimer::singleShot(refusalLingerMs, temporary, &QObject::deleteLater);
}

void ClientConnection::sendUtmAddress(QString utmAddress)
{
    qCDebug(kavroClientConnection) << "UTM address from settings:" << utmAddress;
    if (utmAddress.isEmpty())
        return;
    sendMessage(controlObject(QStringLiteral("utm_address"), utmAddress));
}

void ClientConnection::sendClientState(States state, QString message, qint64 timeout, bool permanent)
{
    qCDebug(kavroClientConnection) << "sendClientState";
    sendMessage({{QStringLiteral("type"), QStringLiteral("auth_state")},
                 {QStringLiteral("state"), static_cast<int>(state)},
                 {QStringLiteral("message"), message},
                 {QStringLiteral("timeout"), timeout},
                 {QStringLiteral("permanent"), permanent}});
}

void ClientConnection::sendRequestToken(QString utmDomain, QString accessToken)
{
    qCDebug(kavroClientConnection) << "sendRequestToken";
    sendMessage({{QStringLiteral("type"), QStringLiteral("sso_gentoken")},
                 {QStringLiteral("utm_domain"), utmDomain},
                 {QStringLiteral("access_token"), accessToken}});
}

void ClientConnection::sendCurrentAuthServer(QString server)
{
    qCDebug(kavroClientConnection) << "sendCurrentAuthServer";
    sendMessage({{QStringLiteral("type"), QStringLiteral("auth_server")}, {QStringLiteral("message"), server}});
}

void ClientConnection::sendWgStatistics(QJsonObject object)
{
    sendMessage(object);
}

void ClientConnection::sendRequested2FACode(QString message)
{
    qCDebug(kavroClientConnection) << "sendRequested2FACode";
    QJsonObject object = controlObject(QStringLiteral("2fa_required"), QStringLiteral("initial"));
    object.insert(QStringLiteral("payload"), QJsonObject{{QStringLiteral("message"), message}});
    sendMessage(object);
}

void ClientConnection::sendFailed2FAWaiting()
{
    qCDebug(kavroClientConnection) << "sendFailed2FAWaiting";
    sendMessage(controlObject(QStringLiteral("2fa_required"), QStringLiteral("failed")));
}

void ClientConnection::sendWelcomeUrlReceived(QString welcomeUrl)
{
    qCDebug(kavroClientConnection) << "sendWelcomeUrlReceived";
    sendMessage(controlObject(QStringLiteral("welcome_url"), welcomeUrl));
}

void ClientConnection::sendDeviceVpnEnabled(bool enabled)
{
    qCDebug(kavroClientConnection).noquote() << "Send to client DeviceVPN enabled info: " + QString(enabled ? "true" : "false");
    sendMessage(messageTypeObject(MessageType::DeviceVpnEnabled, "device_vpn_enabled", enabled));
}

void ClientConnection::sendDeviceVpnState(DeviceVpnStates state, QString message)
{
    qCDebug(kavroClientConnection) << "sendDeviceVpnState";
    QString text;
    switch (state) {
    case DeviceVpnStates::Unauthorized:
        text = tr("Kavro Device VPN disconnected. %1");
        break;
    case DeviceVpnStates::Error:
        text = tr("Error connecting Kavro Device VPN. %1");
        break;
    case DeviceVpnStates::Authorized:
        text = tr("Kavro Device VPN connected. %1");
        break;
    case DeviceVpnStates::Processing:
        text = tr("Kavro Device VPN connecting. %1");
        break;
    }
    sendMessage({{QStringLiteral("type"), QStringLiteral("device_state")},
                 {QStringLiteral("state"), static_cast<int>(state)},
                 {QStringLiteral("message"), text.arg(message)}});
}

void ClientConnection::sendDeviceVpnCurrentAuthServer(QString server)
{
    qCDebug(kavroClientConnection) << "sendDeviceVpnCurrentAuthServer";
    sendMessage({{QStringLiteral("type"), QStringLiteral("auth_server")}, {QStringLiteral("message"), server}});
}

void ClientConnection::sendWrongRequestMessage()
{
    qCDebug(kavroClientConnection) << "sendWrongRequestMessage";
    sendMessage({{QStringLiteral("type"), QStringLiteral("message")},
                 {QStringLiteral("level"), 2},
                 {QStringLiteral("message"), tr("Wrong request")}});
}

void ClientConnection::sendUpdateClientState(States state, QString message)
{
    qCDebug(kavroClientConnection) << "sendUpdateClientState";
    sendMessage({{QStringLiteral("type"), QStringLiteral("update_auth_state")},
                 {QStringLiteral("state"), static_cast<int>(state)},
                 {QStringLiteral("message"), message}});
}

void ClientConnection::sendRestartClientMessage(QJsonArray arguments)
{
    qCDebug(kavroClientConnection) << "sendRestartClientMessage";
    sendMessage(messageTypeObject(MessageType::ClientCommand, "client_command", arguments));
}

void ClientConnection::sendDeviceVpnConfig(QJsonObject config)
{
    qCDebug(kavroClientConnection) << "DeviceVPN configuration has been sent to the client:" << config;
    sendMessage(messageTypeObject(MessageType::DeviceVpnConfig, "device_vpn_config_object", config));
}

void ClientConnection::sendDeviceVpnConfigError(QJsonObject config)
{
    QJsonObject answer = messageTypeObject(MessageType::DeviceVpnConfig, "device_vpn_config_object", config);
    answer.insert(QStringLiteral("message"), QStringLiteral("Error"));
    sendMessage(answer);
}

void ClientConnection::onCustomConfigChanged(SharedPointerConfig config)
{
    qCDebug(kavroClientConnection) << "onCustomConfigChanged";
    configuration = std::move(config);
    configurationReloaded = true;
}

void ClientConnection::onCustomConfigReset(bool succesfull)
{
    qCDebug(kavroClientConnection) << "onCustomConfigReset";
    if (!succesfull) {
        sendMessage(messageTypeObject(MessageType::ResetJsonConfigResponse, "message", QStringLiteral("Error")));
        return;
    }
    sendMessage(messageTypeObject(MessageType::ResetJsonConfigResponse, "message", QStringLiteral("OK")));
    qCDebug(kavroClientConnection) << "Custom config reseted. Restarting Service.";
    flush();
    emit restartRequested();
}

std::optional<int> ClientConnection::requestMessageType(const QJsonObject& request)
{
    const QJsonValue value = request.value(QStringLiteral("message_type"));
    if (!value.isDouble())
        return std::nullopt;
    const double truncated = std::trunc(value.toDouble());
    if (!std::isfinite(truncated) || truncated < std::numeric_limits<int>::min()
        || truncated > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(truncated);
}

void ClientConnection::onClientSocketMessage(QJsonObject object)
{
    qCDebug(kavroClientConnection) << "onClientSocketMessage";
    if (const std::optional<int> messageType = requestMessageType(object))
        dispatchByMessageType(*messageType, object);
    else if (object.value(QStringLiteral("message_type")).isDouble())
        sendWrongRequestMessage(); // a number beyond any request
    else
        dispatchByType(object);
}

void ClientConnection::dispatchByMessageType(int messageType, const QJsonObject& request)
{
    switch (static_cast<MessageType>(messageType)) {
    case MessageType::SetJsonConfig:
        if (refuseUnlessAdministrator("processSetJsonConfigAndResponse"))
            return;
        processSetJsonConfigAndResponse(request);
        return;
    case MessageType::ResetJsonConfig:
        if (refuseUnlessAdministrator("processResetJsonConfigAndResponse"))
            return;
        processResetJsonConfigAndResponse();
        return;
    case MessageType::GetJsonConfig:
        sendProcessGetJsonConfigResponse();
        return;
    case MessageType::PrintJsonConfig:
        sendPrintJsonConfigResponse();
        return;
    default:
        sendWrongRequestMessage();
    }
}

void ClientConnection::dispatchByType(const QJsonObject& request)
{
    const QJsonValue typeValue = request.value(QStringLiteral("type"));
    if (!typeValue.isString()) {
        sendWrongRequestMessage();
        return;
    }
    const QString type = typeValue.toString();
    auto text = [&request](const char* key) { return request.value(QLatin1String(key)).toString(); };

    if (type == QLatin1String("authorize"))
        emit authRequest(text("utm_host"), text("login"), text("password"));
    else if (type == QLatin1String("sso_authorize"))
        emit ssoAuthRequest(text("utm_host"), text("dc_domain"));
    else if (type == QLatin1String("sso_token"))
        emit ssoToken(text("token"));
    else if (type == QLatin1String("2fa_code"))
        emit confirm2FA(text("2fa_code"));
    else if (type == QLatin1String("unauthorize"))
        emit unauthentication();
    else if (type == QLatin1String("client_locale"))
        emit localeChanged(text("locale"));
    else if (type == QLatin1String("devicevpn_config_set"))
        emit deviceVpnConfigSet(request);
    else if (type == QLatin1String("devicevpn_config_get"))
        emit deviceVpnConfigGet(request);
    else if (type == QLatin1String("client_version"))
        checkClientVersion(request);
    else
        sendWrongRequestMessage();
}

bool ClientConnection::refuseUnlessAdministrator(const char* operation)
{
    if (socketPeerRunsAsAdminGroup())
        return false;
    if (mayLogWarning())
        qCCritical(kavroClientConnection).noquote()
            << QLatin1String(operation) + QLatin1String(" error. client must run as administrator group.");
    return true;
}

void ClientConnection::checkClientVersion(QJsonObject object)
{
    qCDebug(kavroClientConnection).noquote() << "Client version is:"
                                             << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    const QString name = object.value(QStringLiteral("company_name")).toString();
    const QString version = QStringLiteral("%1.%2.%3.0")
                                .arg(object.value(QStringLiteral("version_major")).toInt())
                                .arg(object.value(QStringLiteral("version_minor")).toInt())
                                .arg(object.value(QStringLiteral("version_patch")).toInt());
    if (name == companyName && version == programVersion)
        return;
    sendRestartClientMessage(QJsonArray());
}

void ClientConnection::processSetJsonConfigAndResponse(QJsonObject jObject)
{
    qCDebug(kavroClientConnection) << "processSetJsonConfigAndResponse";
    const QJsonObject document = jObject.value(QStringLiteral("message")).toObject();
    const QString text = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
    const CustomConfig::Config candidate(text, CustomConfig::ValidationType::FullValidation);
    if (!candidate.errors.isEmpty()) {
        const QString reply = QStringLiteral("{\"errors\": [%1]}").arg(candidate.errors.join(QLatin1Char(',')));
        sendMessage(messageTypeObject(MessageType::SetJsonConfigResponse, "message", reply));
        return;
    }
    configurationReloaded = false;
    emit setCustomConfig(candidate.toJson(CustomConfig::JsonConfig::JsonReplacementOption::NoReplacement));
    // The service reloads only what it stored, so no reload means the store failed.
    const QString reply = configurationReloaded ? QStringLiteral("OK") : QStringLiteral("Error");
    sendMessage(messageTypeObject(MessageType::SetJsonConfigResponse, "message", reply));
}

void ClientConnection::processResetJsonConfigAndResponse()
{
    qCDebug(kavroClientConnection) << "processResetJsonConfigAndResponse";
    emit resetCustomConfig();
}

bool ClientConnection::hasUsableConfiguration() const
{
    return configuration && configuration->errors.isEmpty();
}

void ClientConnection::sendProcessGetJsonConfigResponse()
{
    qCDebug(kavroClientConnection) << "sendProcessGetJsonConfigResponse";
    if (!hasUsableConfiguration()) {
        sendMessage(messageTypeObject(MessageType::GetJsonConfigResponse, "message", defaultConfigReply));
        return;
    }
    sendMessage(messageTypeObject(MessageType::GetJsonConfigResponse, "message",
        configuration->toJson(CustomConfig::JsonConfig::JsonReplacementOption::EnvReplacement)));
}

void ClientConnection::sendPrintJsonConfigResponse()
{
    qCDebug(kavroClientConnection) << "sendPrintJsonConfigResponse";
    if (!hasUsableConfiguration()) {
        sendMessage(messageTypeObject(MessageType::PrintJsonConfigResponse, "message", QStringLiteral("Error")));
        return;
    }
    sendMessage(messageTypeObject(MessageType::PrintJsonConfigResponse, "message",
        configuration->toJson(CustomConfig::JsonConfig::JsonReplacementOption::NoReplacement)));
}
