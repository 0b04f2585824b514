// The dialogue half of UTMAuthorization: the start operations, the messages of the authorization
// and the tunnels the UTM assigns. The connection it runs over is in UTMConnection.cpp.
#include "UTMAuthorization.h"

#include "ControlChannelNames.h"
#include "LogRedaction.h"
#include "ProcessExecutor.h"
#include "ServiceArgs.h"
#include "StandInToolsFolder.h"
#include "TLSConnection.h"
#include "TLSConnectionManager.h"
#include "TunnelObject.h"
#include "UpdateLocation.h"
#include "Wireguard.h"
#include "WireguardManager.h"
#include "WireguardStateNotifier.h"
#include "WireguardStatsJson.h"
#include "X25519KeyText.h"
#include "ZtnaHandler.h"
#include "x509cert.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSysInfo>
#include <QUuid>
#include <QVersionNumber>

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroUTMAuthorization, "kavroUTMAuthorization", QtDebugMsg)

namespace {

const QString AgentVersion = QStringLiteral("20.1.652.0");
const QString InvalidStateText = QStringLiteral("Invalid State.");
const QString UndefinedAuthTypeText = QStringLiteral("Undefined Authorization type, internal error.");
const QString TerminalMultiHostText = QStringLiteral("The terminal server does not support multi-host configuration");
const QString InvalidUpdateLocationText = QStringLiteral("The UTM named an invalid agent update location");
constexpr qsizetype MaxShownHostName = 253;
// Common name of the TLS tunnel certificate when neither the login, the client certificate nor
// the host name gives one.
const QString FallbackCommonName = QStringLiteral("agent");

QString typeOf(const QJsonObject& object)
{
    return object.value(QStringLiteral("type")).toString();
}

// The text itself when it has 1 to `limit` characters (code points, as OpenSSL counts them), its
// first `limit` characters when longer, empty when empty.
QString fitted(QString const& text, qsizetype limit)
{
    QList<uint> characters = text.toUcs4();
    if (characters.size() > limit)
        characters.resize(limit);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), characters.size());
}

void wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace

UTMAuthorization::UTMAuthorization(QList<QString> const& hosts, QObject* parent)
    : QObject(parent)
    , hostCounter(hosts)
{
    qCDebug(kavroUTMAuthorization) << "UTMAuthorization";
    networkManager.setTransferTimeout(TransferTimeoutMs);
    networkManager.setAutoDeleteReplies(true);

    answerTimer.setTimerType(Qt::VeryCoarseTimer);
    answerTimer.setSingleShot(true);
    pingTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&answerTimer, &QTimer::timeout, this, &UTMAuthorization::onAuthorizationResponseTimedout);
    connect(&pingTimer, &QTimer::timeout, this, &UTMAuthorization::onPingTimeout);
    connectTimer.setSingleShot(true);
    connect(&connectTimer, &QTimer::timeout, this, &UTMAuthorization::onConnectTimeout);
    tlsRebuildTimer.setSingleShot(true);
    connect(&tlsRebuildTimer, &QTimer::timeout, this, &UTMAuthorization::startTls);
    tunnelObjectTimer.setSingleShot(true);
    connect(&tunnelObjectTimer, &QTimer::timeout, this, &UTMAuthorization::applyPendingTunnelObject);

    ztnaHandler = std::make_unique<Ztna::ZtnaHandler>();
    // Each posture report goes back to the UTM as one message.
    connect(ztnaHandler.get(), &Ztna::ZtnaHandler::collected, this, [this](const QJsonValue& report) {
        if (report.isObject())
            writeObject(report.toObject());
    });
}

UTMAuthorization::~UTMAuthorization()
{
    qCDebug(kavroUTMAuthorization) << "~UTMAuthorization";
    deleteWireguard();
    if (state == State::Authorized && socket) {
        // Written straight to the socket and flushed: the socket goes with this object, and a
        // failed write must not report a failure from inside the destructor.
        socket->sendTextMessage(QStringLiteral("{\"type\":\"unauthorize\"}\n"));
        socket->flush();
    }
    if (probeReply) {
        disconnect(probeReply, nullptr, this, nullptr);
        probeReply->abort();
    }
    releaseTlsTunnel();
}

// ---- start operations -------------------------------------------------------------------------

void UTMAuthorization::useDefaultTlsConfiguration()
{
    sslConfiguration = QSslConfiguration::defaultConfiguration();
    sslConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

void UTMAuthorization::startWithPassword(QString const& userLogin, QString const& userPassword)
{
    qCDebug(kavroUTMAuthorization) << "startWithPassword";
    login = userLogin;
    password = userPassword;
    authType = AuthType::Password;
    useDefaultTlsConfiguration();
    sendHttpsRequest(hostCounter.getUrl());
}

void UTMAuthorization::startWithSSO(QString const& domain)
{
    qCDebug(kavroUTMAuthorization) << "startWithSSO";
    ssoDomain = domain;
    useDefaultTlsConfiguration();
    authType = AuthType::Sso;
    sendHttpsRequest(hostCounter.getUrl());
}

void UTMAuthorization::startWithCertificate(QSslCertificate const& certificate, QSslKey const& key)
{
    qCDebug(kavroUTMAuthorization) << "startWithCertificate";
    useDefaultTlsConfiguration();
    sslConfiguration.setLocalCertificate(certificate);
    sslConfiguration.setPrivateKey(key);
    authType = AuthType::Certificate;
    sendHttpsRequest(hostCounter.getUrl());
}

void UTMAuthorization::startWithTerminal(QSslCertificate const& certificate, QSslKey const& key)
{
    qCDebug(kavroUTMAuthorization) << "startWithTerminal";
    if (hostCounter.moreThanOneHost()) {
        qCCritical(kavroUTMAuthorization) << TerminalMultiHostText;
        finish(TerminalMultiHostText, 0, false);
        return;
    }
    useDefaultTlsConfiguration();
    sslConfiguration.setLocalCertificate(certificate);
    sslConfiguration.setPrivateKey(key);
    authType = AuthType::TerminalServer;
    sendHttpsRequest(hostCounter.getUrl());
}

// ---- tunnel disposal --------------------------------------------------------------------------

void UTMAuthorization::deleteWireguard()
{
    delete wireguardNotifier;
    wireguardNotifier = nullptr;
    wireguardTunnel.reset();
    wireguardManager.reset();
}

void UTMAuthorization::deleteTLS()
{
    if (tlsConnection) {
        // The `disconnected` it emits while it is torn down must not reach us.
        tlsConnection->disconnect(this);
        tlsConnection.reset();
    }
    tlsManager.reset();
}

void UTMAuthorization::releaseTlsTunnel()
{
    tlsRebuildTimer.stop();
    deleteTLS();
    clearTlsTunnelKey();
}

void UTMAuthorization::clearTlsTunnelKey()
{
    wipe(tlsPrivateKeyPem);
    tlsCertificatePem.clear();
}

// ---- dialogue ---------------------------------------------------------------------------------

void UTMAuthorization::sendVersion()
{
    const QVersionNumber version = QVersionNumber::fromString(AgentVersion);
    writeToSocket({{QStringLiteral("type"), QStringLiteral("version")},
                   {QStringLiteral("os"), QStringLiteral("macos")},
                   {QStringLiteral("major"), version.majorVersion()},
                   {QStringLiteral("minor"), version.minorVersion()},
                   {QStringLiteral("build"), version.microVersion()}});
}

void UTMAuthorization::sendAuthRequest()
{
    qCDebug(kavroUTMAuthorization) << "sendAuthRequest";
    const QString serverAddress = socket ? socket->peerAddress().toString() : QString();
    switch (authType) {
    case AuthType::Password:
    case AuthType::Certificate:
        writeToSocket({{QStringLiteral("type"), QStringLiteral("authorize")},
                       {QStringLiteral("login"), login},
                       {QStringLiteral("password"), password},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::Sso:
        writeToSocket({{QStringLiteral("type"), QStringLiteral("sso")},
                       {QStringLiteral("token"), QJsonValue::Null},
                       {QStringLiteral("session_token"), QJsonValue::Null},
                       {QStringLiteral("domain"), ssoDomain},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::TerminalServer:
        writeToSocket({{QStringLiteral("type"), QStringLiteral("authorize_win_terminal_server")},
                       {QStringLiteral("server_address"), serverAddress}});
        break;
    case AuthType::None:
        qCCritical(kavroUTMAuthorization) << UndefinedAuthTypeText;
        stopAuthorization(0, UndefinedAuthTypeText);
        return;
    }
    if (state != State::Stopped)
        answerTimer.start(AnswerTimeoutMs);
}

void UTMAuthorization::sendToken(QString const& token)
{
    qCDebug(kavroUTMAuthorization) << "sendToken";
    writeToSocket({{QStringLiteral("type"), QStringLiteral("sso")},
                   {QStringLiteral("token"), token},
                   {QStringLiteral("session_token"), ssoChallenge ? QJsonValue(QJsonValue::Null) : QJsonValue(sessionToken)},
                   {QStringLiteral("domain"), ssoDomain}});
}

void UTMAuthorization::send2FACredits(QString code)
{
    qCDebug(kavroUTMAuthorization) << "send2FACredits";
    state = State::Authorizing;
    writeToSocket({{QStringLiteral("type"), QStringLiteral("2fa_code")},
                   {QStringLiteral("login"), login},
                   {QStringLiteral("2fa_code"), code},
                   {QStringLiteral("session_id"), twoFactorSessionId}});
}

void UTMAuthorization::onSocketMessage(QString data)
{
    const auto [ok, object] = parseMessage(data);
    if (ok)
        handleMessage(object);
}

void UTMAuthorization::handleMessage(QJsonObject const& object)
{
    const QString type = typeOf(object);
    const bool tunnelObject = type == QLatin1String("tunnel_wg") || type == QLatin1String("tunnel_tls");
    // A waiting tunnel object is built before any other message is handled, so that the order
    // of the UTM's messages holds (routes meant for the new tunnel reach the new tunnel).
    if (!tunnelObject && tunnelObjectTimer.isActive()) {
        tunnelObjectTimer.stop();
        applyPendingTunnelObject();
        if (state == State::Stopped)
            return;
    }
    if (type == QLatin1String("auth_state") && object.value(QStringLiteral("permanent")).toBool()) {
        stopAuthorization(0, object.value(QStringLiteral("message")).toString(), true);
    } else if (type == QLatin1String("auth_state") && (state == State::Authorizing || state == State::Waiting2FACode)) {
        onAuthorizationResult(object);
    } else if (type == QLatin1String("auth_state") && state == State::Authorized) {
        onAuthorizedInState4(object);
    } else if (type == QLatin1String("update") && state == State::WaitingForUpdateCheck) {
        onUpdateAnswer(object);
    } else if (type == QLatin1String("sso") && state == State::Authorizing) {
        onSsoAnswer(object);
    } else if (tunnelObject && state == State::Authorized) {
        onTunnelObject(type, object);
    } else if (type == QLatin1String("update_routes") && state == State::Authorized && tunnelUp) {
        onRoutesUpdate(object);
    } else if (type == QLatin1String("ztna") && state == State::Authorized) {
        onPostureRequest(object);
    } else if (type == QLatin1String("2fa_required") && state == State::Authorizing) {
        state = State::Waiting2FACode;
        twoFactorSessionId = object.value(QStringLiteral("session_id")).toString();
        emit requested2FACode(object.value(QStringLiteral("message")).toString());
    } else {
        onUnexpectedMessage(object);
    }
}

void UTMAuthorization::onUnexpectedMessage(QJsonObject const& object)
{
    if (state == State::Waiting2FACode) {
        state = State::Authorizing;
        emit failed2FAWaiting();
        return;
    }
    qCWarning(kavroUTMAuthorization).noquote() << "Undefined message from UTM" << redactedJsonText(object);
    stopAuthorization(0, InvalidStateText);
}

void UTMAuthorization::onAuthorizationResult(QJsonObject const& object)
{
    if (!object.value(QStringLiteral("authorized")).toBool()) {
        const double seconds =
            std::clamp(object.value(QStringLiteral("timeout")).toDouble(), 0.0, double(MaxUtmRetrySeconds));
        stopAuthorization(qint64(seconds) * 1000, object.value(QStringLiteral("message")).toString());
        return;
    }
    welcomeUrl = object.value(QStringLiteral("welcome_url")).toString();
    state = State::Authorized;
    answerTimer.stop();

    const QString connectionType = object.value(QStringLiteral("connection_type")).toString();
    try {
        if (connectionType == QLatin1String("agent_udp")) {
            wireguardManager = std::make_unique<wireguard::WireguardManager>();
            writeToSocket({{QStringLiteral("type"), QStringLiteral("tunnel_wg")},
                           {QStringLiteral("public_key"), wireguard::x25519keyToString(wireguardManager->getPublicKey())}});
            return;
        }
        if (connectionType == QLatin1String("agent_tls")) {
            const X509Certificate certificate(tlsTunnelCommonName().toStdString(), 1, X509Certificate::KeyType::Ec);
            releaseTlsTunnel();
            tlsCertificatePem = certificate.getCert();
            tlsPrivateKeyPem = certificate.getPrivateKey();
            const std::vector<uint8_t> der = certificate.getCertDer();
            const QByteArray derBytes(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
            writeToSocket({{QStringLiteral("type"), QStringLiteral("tunnel_tls")},
                           {QStringLiteral("certificate"), QString::fromLatin1(derBytes.toBase64())}});
            return;
        }
    } catch (const std::exception& e) {
        stopAuthorization(1000, QString::fromUtf8(e.what()));
        return;
    }
    if (connectionType == QLatin1String("unknown") || connectionType == QLatin1String("agent_eth")) {
        // No tunnel to build.
        deliverWelcomeUrl();
        emit completed();
        return;
    }
    // A type this agent does not know: nothing more happens, and the user is not told of a
    // success that has no tunnel behind it.
    qCWarning(kavroUTMAuthorization) << "The UTM chose a connection type this agent does not know; no tunnel is built";
}

QString UTMAuthorization::tlsTunnelCommonName() const
{
    // The UTM knows the tunnel by the certificate sent in "tunnel_tls"; the name is for people
    // reading its logs. Single sign-on and the Device VPN have no login.
    if (!login.isEmpty())
        return fitted(login, MaxCommonNameLength);
    const QStringList ownNames = sslConfiguration.localCertificate().subjectInfo(QSslCertificate::CommonName);
    if (!ownNames.isEmpty() && !ownNames.constFirst().isEmpty())
        return fitted(ownNames.constFirst(), MaxCommonNameLength);
    const QString hostName = fitted(QSysInfo::machineHostName(), MaxCommonNameLength);
    return hostName.isEmpty() ? FallbackCommonName : hostName;
}

void UTMAuthorization::onAuthorizedInState4(QJsonObject const& object)
{
    if (!object.value(QStringLiteral("authorized")).toBool()) {
        stopAuthorization(0, object.value(QStringLiteral("message")).toString());
        return;
    }
    qCCritical(kavroUTMAuthorization).noquote() << QStringLiteral("Invalid state: %1").arg(redactedJsonText(object));
    stopAuthorization(0, InvalidStateText);
}

void UTMAuthorization::onUpdateAnswer(QJsonObject const& object)
{
    if (!object.value(QStringLiteral("need_update")).toBool()) {
        state = State::Authorizing;
        sendAuthRequest();
        return;
    }
    const QString route = object.value(QStringLiteral("download_url")).toString();
    if (!isSameHostUpdatePath(route)) {
        qCWarning(kavroUTMAuthorization) << "Agent update location refused";
        stopAuthorization(0, InvalidUpdateLocationText);
        return;
    }
    state = State::UpdateRequired;
    emit updateRequired(hostCounter.getUrlWithoutDecrement(), route);
}

void UTMAuthorization::onSsoAnswer(QJsonObject const& object)
{
    const QString status = object.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("challenge")) {
        // The user's ticket is asked for the UTM connected to and nothing else: a ticket for any
        // other service of the realm could be replayed there.
        const QString computerName = object.value(QStringLiteral("computer_name")).toString();
        const bool certificateVerified = !ServiceArgs::isIgnoreSslErrors();
        const QStringList targets = controlchannel::kerberosTargets(
            socketUrl, socket ? socket->sslConfiguration().peerCertificate() : QSslCertificate(), certificateVerified);
        const QString target = controlchannel::acceptedKerberosTarget(computerName, targets);
        if (target.isEmpty()) {
            // At most the length of a host name is shown: the text is the UTM's.
            const QString shown = escapedPeerText(computerName.left(MaxShownHostName));
            qCWarning(kavroUTMAuthorization).noquote()
                << QStringLiteral("The UTM asked for a Kerberos ticket for \"%1\", which is not the UTM connected to (%2); single sign-on refused")
                       .arg(shown, targets.join(QStringLiteral(", ")));
            checkFailed(tr("The UTM asked for a Kerberos ticket for another service (\"%1\"); single sign-on refused").arg(shown),
                        0, false);
            return;
        }
        ssoChallenge = true;
        ssoTargetAccepted = true;
        emit requestToken(target, QString());
    } else if (status == QLatin1String("not_authorized")) {
        checkFailed(object.value(QStringLiteral("error")).toString(), 0, false);
    } else if (status == QLatin1String("in_progress")) {
        // Without an accepted challenge the client's first step would have no target but the
        // local host.
        if (!ssoTargetAccepted) {
            qCWarning(kavroUTMAuthorization) << "The UTM continued a single sign-on it never started";
            checkFailed(tr("SSO authorization protocol is broken"), 0, false);
            return;
        }
        if (ssoChallenge) {
            sessionToken = object.value(QStringLiteral("session_token")).toString();
            ssoChallenge = false;
        }
        emit requestToken(QString(), object.value(QStringLiteral("access_token")).toString());
    } else {
        checkFailed(tr("SSO authorization protocol is broken"), 0, false);
    }
}

void UTMAuthorization::onTunnelObject(QString const& type, QJsonObject const& object)
{
    if (type == QLatin1String("tunnel_wg") && !wireguardManager) {
        // The UTM never chose "agent_udp" here: there is no key pair to build a tunnel with.
        onUnexpectedMessage(object);
        return;
    }
    // Building a tunnel runs programs and sets up a device: of several objects that arrive
    // together only the newest is built, each would replace the one before anyway.
    if (tunnelObjectTimer.isActive())
        qCDebug(kavroUTMAuthorization) << "A newer tunnel object replaces one not yet built";
    pendingTunnelType = type;
    pendingTunnelObject = object;
    tunnelObjectTimer.start(0);
}

void UTMAuthorization::applyPendingTunnelObject()
{
    const QString type = pendingTunnelType;
    const QJsonObject object = pendingTunnelObject;
    pendingTunnelType.clear();
    pendingTunnelObject = QJsonObject();
    if (state != State::Authorized || type.isEmpty())
        return;
    if (type == QLatin1String("tunnel_wg")) {
        if (wireguardManager)
            startWireguardTunnel(object);
        return;
    }
    const quint32 peer = socket ? socket->peerAddress().toIPv4Address() : 0;
    tlsTunnelRequest = object;
    utmIPv4Address = peer;
    tlsRebuilds = 0;
    tlsRebuildTimer.stop();
    startTls();
    if (state == State::Authorized)
        deliverWelcomeUrl();
}

void UTMAuthorization::startWireguardTunnel(QJsonObject const& object)
{
    if (wireguardTunnel) {
        qCWarning(kavroUTMAuthorization) << "Replacing old wg tunnel";
        delete wireguardNotifier;
        wireguardNotifier = nullptr;
        wireguardTunnel.reset();
    }
    const quint32 peer = socket ? socket->peerAddress().toIPv4Address() : 0;
    try {
        wireguardTunnel = buildWireguardTunnel(object, peer);
    } catch (const std::exception& e) {
        stopAuthorization(1000, QString::fromUtf8(e.what()));
        return;
    }
    wireguardNotifier = new wireguard::WireguardStateNotifier(wireguardTunnel.toWeakRef(), nullptr);
    connect(wireguardNotifier, &wireguard::WireguardStateNotifier::up, this, &UTMAuthorization::onWireguardCompleted);
    connect(wireguardNotifier, &wireguard::WireguardStateNotifier::down, this, &UTMAuthorization::onWireguardError);
    connect(wireguardNotifier, &wireguard::WireguardStateNotifier::networkError, this, &UTMAuthorization::onWireguardError);
    connect(wireguardNotifier, &wireguard::WireguardStateNotifier::statisticChanged, this,
            &UTMAuthorization::onWireguardStatistic);
    deliverWelcomeUrl();
}

void UTMAuthorization::startTls()
{
    qCDebug(kavroUTMAuthorization) << "startTls";
    deleteTLS();
    try {
        tlsManager = std::make_unique<tlsconnection::TLSConnectionManager>(tlsCertificatePem, tlsPrivateKeyPem);
        const QSslCertificate controlCertificate = socket ? socket->sslConfiguration().peerCertificate() : QSslCertificate();
        tlsManager->setControlChannelCertificate(controlCertificate.toDer());
        tlsManager->setControlChannelHost(
            controlchannel::verifiedHost(socketUrl, controlCertificate, QString::fromLatin1(UtmFixedPeerName)));
        tlsConnection = buildTlsTunnel(tlsTunnelRequest, utmIPv4Address);
        // The connection emits from its own thread.
        const auto once = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection);
        connect(tlsConnection.get(), &tlsconnection::TLSConnection::connected, this,
                &UTMAuthorization::onTLSConnectionCompleted, once);
        connect(tlsConnection.get(), &tlsconnection::TLSConnection::disconnected, this,
                &UTMAuthorization::onTLSConnectionClosed, once);
        tlsConnection->start();
    } catch (const std::exception& e) {
        stopAuthorization(1000, QString::fromUtf8(e.what()));
    }
}

namespace {

// Routes and DNS go through the stand-in tools: without them no tunnel can be built, and the user
// learns why instead of only which step failed.
void requireStandInTools()
{
    if (!ProcessExecutor::toolsDirectory().isEmpty())
        return;
    QString reason = stand_in_tools::refusalOfThisProgram();
    if (reason.isEmpty())
        reason = QStringLiteral("The stand-in tools are not used");
    throw std::runtime_error(reason.toStdString());
}

} // namespace

QSharedPointer<wireguard::Wireguard> UTMAuthorization::buildWireguardTunnel(QJsonObject const& object, quint32 utmIPv4)
{
    requireStandInTools();
    return wireguardManager->configure(object, utmIPv4);
}

QSharedPointer<tlsconnection::TLSConnection> UTMAuthorization::buildTlsTunnel(QJsonObject const& object, quint32 utmIPv4)
{
    requireStandInTools();
    return tlsManager->configure(object, utmIPv4);
}

void UTMAuthorization::onRoutesUpdate(QJsonObject const& object)
{
    const QList<std::pair<QHostAddress, int>> routes = tunnelobject::routeList(object.value(QStringLiteral("routes")));
    if (wireguardTunnel && !wireguardTunnel->setRoutes(routes)) {
        qCDebug(kavroUTMAuthorization) << "wireguard route update failure";
        onWireguardError();
    }
    if (tlsConnection && !tlsConnection->setRoutes(routes)) {
        qCDebug(kavroUTMAuthorization) << "tls route update failure";
        stopAuthorization(1000, tr("TLS connection is closed"));
    }
}

void UTMAuthorization::onPostureRequest(QJsonObject const& object)
{
    ztnaHandler->updateFlags(object);
    ztnaHandler->collect(QUuid::createUuid());
}

void UTMAuthorization::deliverWelcomeUrl()
{
    if (welcomeUrl.isEmpty())
        return;
    const QString url = welcomeUrl;
    welcomeUrl.clear();
    emit welcomeUrlReceived(url);
}

// ---- tunnel events ----------------------------------------------------------------------------

void UTMAuthorization::onWireguardCompleted()
{
    qCDebug(kavroUTMAuthorization) << "Wireguard tunnel is established";
    tunnelUp = true;
    emit completed();
}

void UTMAuthorization::onWireguardError()
{
    stopAuthorization(1000, tr("Wireguard VPN-tunnel is closed"));
}

void UTMAuthorization::onWireguardStatistic(WireguardStats statistic)
{
    emit authStateChanged({{QStringLiteral("message_type"), 1},
                           {QStringLiteral("wireguard_statictic_object"), wireguard::statsToJsonObject(statistic)}});
}

void UTMAuthorization::onTLSConnectionCompleted()
{
    qCDebug(kavroUTMAuthorization) << "TLS is established";
    tunnelUp = true;
    emit completed();
}

void UTMAuthorization::onTLSConnectionClosed()
{
    if (state != State::Authorized || tunnelUp) {
        stopAuthorization(1000, tr("TLS connection is closed"));
        return;
    }
    deleteTLS();
    if (tlsRebuilds >= MaxTlsRebuilds) {
        qCWarning(kavroUTMAuthorization) << "The TLS data connection did not come up in" << tlsRebuilds + 1 << "tries";
        stopAuthorization(1000, tr("TLS connection is closed"));
        return;
    }
    // Against a data port that stays unreachable, rebuilding at once would tear down and build
    // the device, routes and DNS several times a second.
    const int delayMs = std::min(FirstTlsRebuildDelayMs << tlsRebuilds, LongestTlsRebuildDelayMs);
    ++tlsRebuilds;
    qCInfo(kavroUTMAuthorization) << "The TLS data connection is rebuilt in" << delayMs << "ms";
    tlsRebuildTimer.start(delayMs);
}

// ---- terminal users ---------------------------------------------------------------------------

TerminalUserState UTMAuthorization::getTerminalUserState(std::wstring userUUID)
{
    std::lock_guard lock(terminalUsersLock);
    const auto found = terminalUsers.find(userUUID);
    return found == terminalUsers.end() ? TerminalUserState(0) : found->second;
}

void UTMAuthorization::setTerminalUserState(std::wstring userUUID, TerminalUserState userState)
{
    std::lock_guard lock(terminalUsersLock);
    const auto found = terminalUsers.find(userUUID);
    if (found == terminalUsers.end())
        terminalUsers.emplace(userUUID, userState);
    else if (userState == 0)
        terminalUsers.erase(found);
    else
        found->second = userState;
}
