#include "Authorization.h"

#include "CertificateLoader.h"
#include "ClientArgs.h"
#include "LogRedaction.h"
#include "MessageType.h"
#include "GssapiSSOAuthorization.h"
#include "OsSpecific.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QLoggingCategory>
#include <exception>
#include <optional>

Q_LOGGING_CATEGORY(kavroAuthorization, "kavroAuthorization", QtDebugMsg)

namespace {

constexpr const char* GeneralTimeoutText = "Unable to get response from service. Timeout %1 ms";
constexpr const char* JsonConfigTimeoutText = "Unable to get response from service for JSON config request";

QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// The first connection may complete inside start(), before the application's event loop runs,
// and an exit requested then would be forgotten: the request waits for the loop instead.
void endEventLoop(int code)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

// The words "set-enable-devicevpn" takes, in any case.
std::optional<bool> booleanWord(const QString& value)
{
    const auto isOneOf = [&value](std::initializer_list<const char*> words) {
        for (const char* word : words)
            if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    if (isOneOf({"true", "yes", "on", "1"}))
        return true;
    if (isOneOf({"false", "no", "off", "0"}))
        return false;
    return std::nullopt;
}

} // namespace

Authorization::Authorization(QObject* parent)
    : QObject(parent)
{
    timer.setTimerType(Qt::VeryCoarseTimer);
    timer.setSingleShot(true);

    for (const auto& [option, value] : ClientArgs::cliCommands()) {
        if (option == QLatin1String("reset-devicevpn-cert-path")) {
            deviceVpnConfig.insert(QStringLiteral("localCertificate"), QString());
        } else if (option == QLatin1String("set-devicevpn-cert-path")) {
            deviceVpnConfig.insert(QStringLiteral("localCertificate"), value);
        } else if (option == QLatin1String("set-devicevpn-host")) {
            deviceVpnConfig.insert(QStringLiteral("host"), value);
        } else if (option == QLatin1String("set-enable-devicevpn")) {
            // A word that is not understood must not switch the Device VPN either way.
            if (const std::optional<bool> enabled = booleanWord(value))
                deviceVpnConfig.insert(QStringLiteral("enabled"), *enabled);
            else
                commandLineError = QStringLiteral("Invalid value '%1' for set-enable-devicevpn: use true/false, "
                                                  "yes/no, on/off or 1/0")
                                       .arg(value);
        } else if (option == QLatin1String("print-devicevpn-config")) {
            printDeviceVpnRequested = true;
        } else if (option == QLatin1String("set-json-config")) {
            setJsonConfigRequested = true;
            jsonConfigPath = value;
        } else if (option == QLatin1String("reset-json-config")) {
            resetJsonConfigRequested = true;
        } else if (option == QLatin1String("print-json-config")) {
            printJsonConfigRequested = true;
        }
    }
}

Authorization::~Authorization()
{
    if (socket)
        socket->disconnect(this);
    timer.stop();
    delete config;
    delete ssoAuthorization;
    delete socket;
}

void Authorization::start()
{
    qCDebug(kavroAuthorization) << "start";
    if (!commandLineError.isEmpty()) {
        failAdminRun(commandLineError);
        return;
    }
    createSocket();
}

void Authorization::setState(States newState, const QString& message)
{
    state = newState;
    emit updateState(state, message);
}

void Authorization::showTray(QSystemTrayIcon::MessageIcon iconType, const QString& message)
{
    emit showTrayUI(iconType, message);
}

void Authorization::errorNotification(const QString& message)
{
    emit showTrayUI(QSystemTrayIcon::Critical, message);
}

void Authorization::sendMessage(const QJsonObject& object) const
{
    if (!socket) {
        qCCritical(kavroAuthorization) << "error. server socket is NULL";
        return;
    }
    socket->sendMessage(object);
}

void Authorization::sendMessageAndWait(const QJsonObject& object)
{
    sendMessage(object);
    armAnswerTimer(QString::fromLatin1(GeneralTimeoutText).arg(AdminAnswerTimeoutMs));
}

void Authorization::createSocket()
{
    qCDebug(kavroAuthorization) << "createSocket";
    setState(States::Connecting, tr("Connecting to the Service"));

    auto* fresh = new TLocalSocket(new QLocalSocket());
    if (socket) {
        socket->disconnect(this);
        delete socket;
    }
    socket = fresh;
    connect(socket, &TLocalSocket::connected, this, &Authorization::onSocketConnected);
    connect(socket, &TLocalSocket::disconnected, this, &Authorization::onSocketDisconnected);
    connect(socket, &TLocalSocket::errorOccurred, this, &Authorization::onSocketError);
    connect(socket, &TLocalSocket::newMessage, this, &Authorization::onSocketMessage);
    socket->connectToServer(TLocalSocket::getPlatformSpecificServerName(), QIODeviceBase::ReadWrite);
}

void Authorization::onSocketConnected()
{
    qCDebug(kavroAuthorization) << "Connected to" << socket->serverName();
    setState(States::Connected, tr("Connected to the Service"));

    bool peerIsAdmin = false;
    try {
        peerIsAdmin = os_specific::socketPeerRunsAsAdminGroup(int(socket->socketDescriptor()));
    } catch (const std::exception& e) {
        // Credentials that cannot be read never pass as an administrator's.
        qCWarning(kavroAuthorization) << "Unable to check the Service's credentials:" << e.what();
    }
    if (!peerIsAdmin) {
        qCCritical(kavroAuthorization) << "The service must be run as administrators group.";
        endEventLoop(1);
        return;
    }

    if (printDeviceVpnRequested || !deviceVpnConfig.isEmpty()) {
        sendDeviceVpnConfigRequest();
    } else if (setJsonConfigRequested && !jsonConfigPath.isEmpty()) {
        sendSetJsonConfigRequest();
    } else if (resetJsonConfigRequested) {
        sendResetJsonConfigRequest();
    } else if (printJsonConfigRequested) {
        sendPrintJsonConfigRequest();
    } else {
        sendClientVersion();
        sendClientLocale();
        sendGetJsonConfigRequest();
    }
}

void Authorization::sendClientVersion()
{
    qCDebug(kavroAuthorization).noquote() << QStringLiteral("Sending client version: %1.%2.%3 company name: %4")
                                                 .arg(VersionMajor)
                                                 .arg(VersionMinor)
                                                 .arg(VersionPatch)
                                                 .arg(QLatin1String(CompanyName));
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("client_version")},
                            {QStringLiteral("version_major"), VersionMajor},
                            {QStringLiteral("version_minor"), VersionMinor},
                            {QStringLiteral("version_patch"), VersionPatch},
                            {QStringLiteral("company_name"), QLatin1String(CompanyName)}});
}

void Authorization::sendClientLocale()
{
    const QString locale = QLocale::system().name();
    qCDebug(kavroAuthorization) << "Sending client locale: " << locale;
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("client_locale")},
                            {QStringLiteral("locale"), locale}});
}

void Authorization::sendGetJsonConfigRequest()
{
    qCDebug(kavroAuthorization) << "Requested JSON config get";
    sendMessage(QJsonObject{{QStringLiteral("message_type"), toInt(MessageType::GetJsonConfig)}});
}

void Authorization::sendResetJsonConfigRequest()
{
    qCDebug(kavroAuthorization) << "Requested JSON config reset";
    sendMessageAndWait(QJsonObject{{QStringLiteral("message_type"), toInt(MessageType::ResetJsonConfig)}});
}

void Authorization::sendPrintJsonConfigRequest()
{
    qCDebug(kavroAuthorization) << "Requested JSON config print";
    sendMessageAndWait(QJsonObject{{QStringLiteral("message_type"), toInt(MessageType::PrintJsonConfig)}});
}

void Authorization::sendDeviceVpnConfigRequest()
{
    if (printDeviceVpnRequested) {
        qCDebug(kavroAuthorization) << "Request devicevpn_config_get";
        sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("devicevpn_config_get")}});
    }
    // A print-only run waits for its answer as long as it takes.
    if (deviceVpnConfig.isEmpty())
        return;
    if (deviceVpnConfig.contains(QLatin1String("localCertificate"))) {
        const QString path = text(deviceVpnConfig, "localCertificate");
        if (path.isEmpty()) {
            failAdminRun(QStringLiteral("Certificate file path is missing"));
            return;
        }
        try {
            CertificateLoader check(path.toUtf8().constData());
        } catch (const std::exception& e) {
            failAdminRun(QStringLiteral("Error loading certificate file: ") + QString::fromUtf8(e.what()));
            return;
        }
    }
    qCDebug(kavroAuthorization).noquote() << "Request devicevpn_config_set"
                                          << QJsonDocument(deviceVpnConfig).toJson(QJsonDocument::Indented);
    sendMessageAndWait(QJsonObject{{QStringLiteral("type"), QStringLiteral("devicevpn_config_set")},
                                   {QStringLiteral("device_vpn_config_object"), deviceVpnConfig}});
}

void Authorization::sendSetJsonConfigRequest()
{
    if (jsonConfigPath.isEmpty()) {
        failAdminRun(QStringLiteral("Error: JSON config filename is empty"));
        return;
    }
    QFile file(jsonConfigPath);
    if (!file.open(QIODevice::ReadOnly)) {
        failAdminRun(QStringLiteral("Error loading JSON config file: ") + jsonConfigPath);
        return;
    }
    // Read one byte past the limit so a file that grows meanwhile is still refused.
    const QByteArray content = file.read(MaxJsonConfigFileSize + 1);
    file.close();
    if (content.size() > MaxJsonConfigFileSize) {
        failAdminRun(QStringLiteral("JSON config file is too large: ") + jsonConfigPath);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (document.isEmpty() || !document.isObject()) {
        failAdminRun(QStringLiteral("Failed to create JSON config from file: %1 Error: %2")
                         .arg(jsonConfigPath, parseError.errorString()));
        return;
    }
    qCDebug(kavroAuthorization).noquote() << "Requested set-json-config" << document.toJson(QJsonDocument::Indented);
    sendMessage(QJsonObject{{QStringLiteral("message_type"), toInt(MessageType::SetJsonConfig)},
                            {QStringLiteral("message"), document.object()}});
    armAnswerTimer(QString::fromLatin1(JsonConfigTimeoutText));
}

void Authorization::armAnswerTimer(const QString& failureText)
{
    // Bound to no object: the run ends either by this or by the answer's handler.
    const QPointer<Authorization> self(this);
    QTimer::singleShot(AdminAnswerTimeoutMs, Qt::CoarseTimer, [self, failureText] {
        if (self && self->administratorRunEnded)
            return;
        qCCritical(kavroAuthorization).noquote() << failureText;
        QCoreApplication::exit(1);
    });
}

void Authorization::endAdministratorRun(int status)
{
    if (administratorRunEnded)
        return;
    administratorRunEnded = true;
    endEventLoop(status);
}

void Authorization::failAdminRun(const QString& message)
{
    if (administratorRunEnded)
        return;
    qCCritical(kavroAuthorization).noquote() << message;
    endAdministratorRun(1);
}

// These administrator runs end when no service answers; a Device VPN change alone waits for one.
bool Authorization::needsServiceAtOnce() const
{
    return printDeviceVpnRequested || setJsonConfigRequested || resetJsonConfigRequested || printJsonConfigRequested;
}

void Authorization::onSocketDisconnected()
{
    qCDebug(kavroAuthorization) << "Disconnected from the Service";
    destroySocket(ReconnectDelayMs);
}

void Authorization::onSocketError(QLocalSocket::LocalSocketError error)
{
    if (needsServiceAtOnce()) {
        failAdminRun(QStringLiteral("Unable to connect to the service"));
        return;
    }
    qCWarning(kavroAuthorization) << "onSocketError" << "Socket error" << error << (socket ? socket->errorString() : QString());
    destroySocket(ReconnectDelayMs);
}

void Authorization::destroySocket(unsigned int timeout)
{
    qCDebug(kavroAuthorization) << "destroySocket" << timeout;
    setState(States::NotConnected, tr("Restarting the connection to the Service"));
    timer.stop();
    delete ssoAuthorization;
    ssoAuthorization = nullptr;
    disconnect(&timer, &QTimer::timeout, this, &Authorization::doAuthorization);
    connect(&timer, &QTimer::timeout, this, &Authorization::createSocket, Qt::UniqueConnection);
    timer.start(int(timeout));
    emit messageForUi(QJsonObject{{QStringLiteral("message_type"), toInt(MessageType::DeviceVpnEnabled)},
                                  {QStringLiteral("device_vpn_enabled"), false}});
}

void Authorization::onSocketMessage(const QJsonObject& object)
{
    // Tokens the UTM hands over (Kerberos continuation, session) never reach the log.
    qCDebug(kavroAuthorization).noquote() << "new message:" << redactedJsonText(object);
    const int messageType = object.value(QLatin1String("message_type")).toInt();
    if (object.contains(QLatin1String("message_type")) && messageType != 0) {
        if (messageType == toInt(MessageType::GetJsonConfigResponse))
            handleJsonConfigReply(object);
        else
            emit messageForUi(object);
        return;
    }

    const QJsonValue typeValue = object.value(QLatin1String("type"));
    if (!typeValue.isString())
        return;
    const QString type = typeValue.toString();
    if (type == QLatin1String("auth_state")) {
        handleAuthState(object);
    } else if (type == QLatin1String("update_auth_state")) {
        const QJsonValue stateValue = object.value(QLatin1String("state"));
        if (stateValue.isDouble() && States(std::uint8_t(stateValue.toInt())) == state)
            emit updateState(state, text(object, "message"));
    } else if (type == QLatin1String("device_state")) {
        QJsonObject event{{QStringLiteral("message_type"), toInt(MessageType::DeviceVpnState)}};
        if (object.contains(QLatin1String("state")))
            event.insert(QStringLiteral("state"), object.value(QLatin1String("state")));
        if (object.contains(QLatin1String("message")))
            event.insert(QStringLiteral("message"), object.value(QLatin1String("message")));
        emit messageForUi(event);
    } else if (type == QLatin1String("auth_server")) {
        QJsonObject event{{QStringLiteral("message_type"), toInt(MessageType::AuthServer)}};
        if (object.contains(QLatin1String("message")))
            event.insert(QStringLiteral("message"), object.value(QLatin1String("message")));
        emit messageForUi(event);
    } else if (type == QLatin1String("message")) {
        const QJsonValue level = object.value(QLatin1String("level"));
        if (!level.isDouble())
            return;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
        if (level.toInt() == int(Levels::Error))
            icon = QSystemTrayIcon::Critical;
        else if (level.toInt() == int(Levels::Warning))
            icon = QSystemTrayIcon::Warning;
        emit showTrayUI(icon, tr("Message from the Service: '%1'").arg(text(object, "message")));
    } else if (type == QLatin1String("sso_gentoken")) {
        handleSsoGenToken(object);
    } else if (type == QLatin1String("control")) {
        const QJsonValue subject = object.value(QLatin1String("subject"));
        const QJsonValue value = object.value(QLatin1String("value"));
        if (!subject.isString() || !value.isString())
            return;
        if (subject.toString() == QLatin1String("2fa_required"))
            setState(States::Required2FA, tr("2FA checking"));
        emit newControlMsg(subject.toString(), value.toString(), object.value(QLatin1String("payload")).toObject());
    } else {
        qCWarning(kavroAuthorization) << "Undefined message from the Service";
    }
}

void Authorization::handleJsonConfigReply(const QJsonObject& object)
{
    if (jsonConfigReceived) {
        qCInfo(kavroAuthorization) << "Unexpected JSON config received. Ignoring.";
        return;
    }
    const QJsonValue message = object.value(QLatin1String("message"));
    const QByteArray compact = message.isObject() ? QJsonDocument(message.toObject()).toJson(QJsonDocument::Compact)
                                                  : message.toString().toUtf8();
    const QByteArray indented = QJsonDocument::fromJson(compact).toJson(QJsonDocument::Indented);
    auto* received = new CustomConfig::Config(QString::fromUtf8(indented), CustomConfig::ValidationType::NoValidation);
    delete config;
    config = received;
    jsonConfigReceived = true;
    processFirstConnect();
}

void Authorization::handleAuthState(const QJsonObject& object)
{
    const QJsonValue stateValue = object.value(QLatin1String("state"));
    if (!stateValue.isDouble())
        return;
    const auto received = States(std::uint8_t(stateValue.toInt()));
    if (received != States::Processing) {
        delete ssoAuthorization;
        ssoAuthorization = nullptr;
    }
    const QString message = text(object, "message");
    const int timeout = object.value(QLatin1String("timeout")).toInt(0);
    const bool permanent = object.value(QLatin1String("permanent")).toBool(false);
    if (received == States::Error && (permanent || timeout > 0)) {
        disconnect(&timer, &QTimer::timeout, this, &Authorization::createSocket);
        if (permanent) {
            setState(States::Unauthorized, message);
        } else {
            setState(States::Processing, tr("Reconnecting after the error: '%1'").arg(message));
            connect(&timer, &QTimer::timeout, this, &Authorization::doAuthorization, Qt::UniqueConnection);
            timer.start(timeout);
        }
        return;
    }
    setState(received, message);
    authStateReceived = true;
    processFirstConnect();
}

void Authorization::handleSsoGenToken(const QJsonObject& object)
{
    if (!ssoAuthorization) {
        unauthRequest();
        emit showTrayUI(QSystemTrayIcon::Critical, tr("SSO authorization context is not allocated"));
        return;
    }
    QString token;
    QString error;
    const int rc = ssoAuthorization->genToken(text(object, "utm_domain"), text(object, "access_token"), token, error);
    if (rc >= SSOAuthorization::NoToken && rc <= SSOAuthorization::Complete) {
        sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("sso_token")}, {QStringLiteral("token"), token}});
    } else if (rc == SSOAuthorization::Failed) {
        unauthRequest();
        emit showTrayUI(QSystemTrayIcon::Critical, tr("SSOGenToken failed: '%1'").arg(error));
    }
}

void Authorization::processFirstConnect()
{
    if (!firstConnectPending || !authStateReceived || !jsonConfigReceived)
        return;
    if (config->terminalConfig().has_value()) {
        qCInfo(kavroAuthorization) << "Service in terminal mode. Closing UI";
        std::exit(0);
    }
    firstConnectPending = false;
    emit firstConnect(*config);
}

void Authorization::startAuthorization(const ProfileInfoBase* newProfile)
{
    qCDebug(kavroAuthorization) << "startAuthorization";
    profile = newProfile;
    doAuthorization();
}

void Authorization::doAuthorization()
{
    qCDebug(kavroAuthorization) << "doAuthorization";
    if (tryPasswordAuthorization() || trySSOAuthorization())
        return;
    const QString message = tr("runtime error: failed to convert ProfileInfoBase to concrete profile");
    qCDebug(kavroAuthorization) << message;
    setState(States::Error, message);
}

bool Authorization::tryPasswordAuthorization()
{
    const auto* passwordProfile = dynamic_cast<const ProfileInfo*>(profile.data());
    if (!passwordProfile)
        return false;
    QString error;
    if (!startPasswordAuth(passwordProfile->login, passwordProfile->password, passwordProfile->host, error))
        setState(States::Error, error);
    return true;
}

bool Authorization::trySSOAuthorization()
{
    const auto* ssoProfile = dynamic_cast<const SSOProfileInfo*>(profile.data());
    if (!ssoProfile)
        return false;
    QString error;
    if (!startSSOAuth(ssoProfile->dcDomain, ssoProfile->host, error))
        setState(States::Error, error);
    return true;
}

bool Authorization::startPasswordAuth(QString login, QString password, QString server, QString& error)
{
    QString reason;
    if (!socket)
        reason = tr("no connection to the Service");
    else if (login.isEmpty())
        reason = tr("login is empty");
    else if (password.isEmpty())
        reason = tr("password is empty");
    else if (server.isEmpty())
        reason = tr("Server is empty");
    if (!reason.isEmpty()) {
        error = tr("Failed to start password authorization: '%1'").arg(reason);
        return false;
    }
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("authorize")},
                            {QStringLiteral("login"), login},
                            {QStringLiteral("password"), password},
                            {QStringLiteral("utm_host"), server}});
    return true;
}

bool Authorization::startSSOAuth(const QString& domain, QString server, QString& error)
{
    QString reason;
    if (!socket)
        reason = tr("no connection to the Service");
    else if (domain.isEmpty())
        reason = tr("domain is empty");
    else if (server.isEmpty())
        reason = tr("Server is empty");
    if (!reason.isEmpty()) {
        error = tr("Failed to start SSO authorization: '%1'").arg(reason);
        return false;
    }
    delete ssoAuthorization;
    ssoAuthorization = new GssapiSSOAuthorization();
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("sso_authorize")},
                            {QStringLiteral("utm_host"), server},
                            {QStringLiteral("dc_domain"), domain}});
    return true;
}

void Authorization::unauthRequest()
{
    qCDebug(kavroAuthorization) << "unauthRequest";
    if (!socket) {
        emit showTrayUI(QSystemTrayIcon::Critical,
                        tr("Failed to start unauthorization: '%1'").arg(tr("no connection to the Service")));
        return;
    }
    if (timer.isActive()) {
        timer.stop();
        setState(States::Error, tr("Reconnection request canceled"));
        return;
    }
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("unauthorize")}});
}

void Authorization::send2FACredits(QString code)
{
    qCDebug(kavroAuthorization) << "send2FACredits";
    sendMessage(QJsonObject{{QStringLiteral("type"), QStringLiteral("2fa_code")}, {QStringLiteral("2fa_code"), code}});
}
