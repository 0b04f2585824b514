/*
 * Runs one local socket for one client at a time and decides when the Device VPN may run beside
 * that client's user session. start() loads the stored configuration, listens, then tries the
 * Device VPN. A new connection gets a ClientConnection and a UserSession, wired to each other by
 * signals, and userSession being non-null is what marks the slot as taken. clientConnection
 * outlives its session and is replaced only when the next client is accepted, so it is valid
 * whenever userSession is. Starts of the Device VPN pass through the same two checks: no terminal
 * mode, and no user session holding the connection.
 */
#include "KavroService.h"

#include "AgentBuild.h"
#include "AgentTranslator.h"
#include "CertProfileInfo.h"
#include "ChannelMessages.h"
#include "ConfigStorage.h"
#include "ClientConnection.h"
#include "DNSRestoreNotifier.h"
#include "DeviceSession.h"
#include "TLocalSocket.h"
#include "UserSession.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSettings>
#include <QSslSocket>
#include <QTranslator>
#include <cstdlib>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroService, "kavroService", QtDebugMsg)

namespace {

const QString programVersion = QStringLiteral(KAVRO_AGENT_VERSION);
// The one key under which the JSON configuration is loaded, stored and removed; the three must
// agree.
const QString customConfigKey = QStringLiteral("customConfig");

// Whether the settings the Device VPN profile was just saved to reached storage.
bool settingsReachedStorage()
{
    // QSettings writes late, so status() means little before sync() has pushed the pending changes
    // out.
    QSettings settings;
    settings.setFallbacksEnabled(false);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

KavroService::KavroService(ServiceSettings settings, QObject* parent)
    : QObject(parent)
    , settings(settings)
    , deviceSession(new DeviceSession(settings))
    , storage(std::make_shared<CustomConfig::ConfigStorage>(programVersion))
    , socketFile(TLocalSocket::getPlatformSpecificServerName())
{
    qCDebug(kavroService) << "KavroService";
    if (!QSslSocket::supportsSsl())
        throw std::runtime_error("SSL is not supported by Qt");

    qCDebug(kavroService) << "Runtime SSL Version Number : " << QSslSocket::sslLibraryVersionNumber();
    qCDebug(kavroService) << "Runtime SSL Version String: " << QSslSocket::sslLibraryVersionString();
    qCDebug(kavroService) << "Qt compiled with: Version Number: " << QSslSocket::sslLibraryBuildVersionNumber();
    qCDebug(kavroService) << "Qt compiled with: Version String: " << QSslSocket::sslLibraryBuildVersionString();
    qCInfo(kavroService).noquote() << "Service version: " + programVersion;

    // The back end is picked at run time, so the loaded library is checked here and not the one Qt
    // was compiled with.
    const QString sslVersion = QSslSocket::sslLibraryVersionString();
    if (!sslVersion.contains(QLatin1String("OpenSSL")))
        throw std::runtime_error("Unsupported SSL backend: " + sslVersion.toStdString());
    if (!QSslSocket::isFeatureSupported(QSsl::SupportedFeature::ClientSideAlpn, QSslSocket::activeBackend()))
        throw std::runtime_error("ALPN is not supported - critical error");

    // A start the Device VPN asks for itself comes back through startDeviceSession(), so it cannot
    // bypass the checks made there.
    connect(deviceSession, &DeviceSession::startDeviceSession, this, &KavroService::startDeviceSession);
    // The Device VPN's own retries follow the start rule too.
    deviceSession->setStartPermission([this] { return !isTerminalMode() && !userSessionHoldsConnection(); });
}

KavroService::~KavroService()
{
    storage.reset();
    configuration.reset();
    delete clientTranslator;
    // The Device VPN goes before the user session: its start permission reads userSession through
    // this object and must not be called once that pointer dangles. The client goes last, so that
    // what the session emits while it is being deleted still has a receiver.
    delete deviceSession;
    delete userSession;
    delete clientConnection;
}

void KavroService::start()
{
    qCDebug(kavroService) << "start";
    // Loaded before listening and before the Device VPN is tried, because isTerminalMode() answers
    // false as long as no configuration is loaded.
    loadCustomConfig();

    connect(&localServer, &QLocalServer::newConnection, this, &KavroService::onClientSocketConnected);
    // Another user may keep putting things at the socket's name: the socket, already listening
    // and open to every user, takes the name in one step (see PublishedSocket).
    QString error;
    const int listening = socketFile.publish(&error);
    if (listening < 0 || !localServer.listen(listening)) {
        // The text is empty when publish() succeeded and only the server's listen() on the
        // descriptor failed.
        if (!error.isEmpty())
            qCCritical(kavroService).noquote() << error;
        qCCritical(kavroService).noquote() << tr("Failed to listen on server socket");
        std::exit(EXIT_FAILURE);
    }
    startDeviceSession();
}

bool KavroService::isTerminalMode() const
{
    // No stored configuration means a null pointer here, which counts as not being in terminal
    // mode.
    return configuration && configuration->terminalConfig().has_value();
}

void KavroService::loadCustomConfig()
{
    qCDebug(kavroService) << "loadCustomConfig";
    const QVariant stored = storage->load(customConfigKey);
    if (stored.isNull())
        configuration.reset();
    else
        configuration = std::make_shared<CustomConfig::Config>(stored.toString(),
                                                                CustomConfig::ValidationType::FullValidation);
    // Emitted after each load, also with a null pointer when nothing is stored, so receivers must
    // accept null.
    emit customConfigChanged(configuration);
}

void KavroService::onClientSocketConnected()
{
    qCDebug(kavroService) << "onClientSocketConnected";
    // The server hands out one waiting connection per call and null when none is left.
    QLocalSocket* socket = localServer.nextPendingConnection();
    if (!socket) {
        qCDebug(kavroService) << "acceptConnection is called without a new connection";
        return;
    }
    if (userSession && clientConnection->peerHasClosed()) {
        // The served client hung up and reconnected before its end was seen: it holds no slot.
        clearClientConnection();
    }
    // Tested again because clearClientConnection() above empties the slot; the reconnecting client
    // then goes on to be served instead of being refused.
    if (userSession) {
        // The temporary wrapper inside takes the refused socket over and destroys it.
        clientConnection->sendDenySecondSession(*socket);
        return;
    }
    prepareClientSideSession(*socket);
}

void KavroService::replaceClientConnection(ClientConnection* next)
{
    if (clientConnection) {
        // Its socket may still be reporting from the event loop, so it goes later.
        clientConnection->disconnect(this);
        // The call above cut the old client's signals to the service; this one cuts the service's
        // signals to the old client. Without it, a configuration change before the deferred
        // deletion would also go to the client that has left.
        disconnect(clientConnection);
        deviceSession->disconnect(clientConnection);
        clientConnection->deleteLater();
    }
    clientConnection = next;
}

void KavroService::prepareClientSideSession(QLocalSocket& socket)
{
    qCDebug(kavroService) << "prepareClientSideSession";
    // The connection comes first, since wireUserSession() and the connects below use the member it
    // sets.
    replaceClientConnection(new ClientConnection(socket, configuration));

    connect(clientConnection, &ClientConnection::disconnected, this, &KavroService::clearClientConnection);
    connect(clientConnection, &ClientConnection::errorOccurred, this, &KavroService::clearClientConnection);
    connect(clientConnection, &ClientConnection::localeChanged, this, &KavroService::onLocaleChanged);
    connect(clientConnection, &ClientConnection::deviceVpnConfigSet, this, &KavroService::onDeviceVpnConfigSet);
    connect(clientConnection, &ClientConnection::deviceVpnConfigGet, this, &KavroService::onDeviceVpnConfigGet);
    connect(this, &KavroService::customConfigChanged, clientConnection, &ClientConnection::onCustomConfigChanged);
    connect(this, &KavroService::resetCustomConfig, clientConnection, &ClientConnection::onCustomConfigReset);
    connect(clientConnection, &ClientConnection::setCustomConfig, this, &KavroService::onSetCustomConfig);
    // The name is used in both directions: the client's resetCustomConfig is the request, the
    // service's own resetCustomConfig(bool), connected above, is the answer.
    connect(clientConnection, &ClientConnection::resetCustomConfig, this, &KavroService::onResetCustomConfig);
    connect(&DNSRestoreNotifier::instance(), &DNSRestoreNotifier::restoreFailed, clientConnection,
            &ClientConnection::sendDnsRestoreFailure);
    connect(clientConnection, &ClientConnection::restartRequested, this, &KavroService::restartService);
    connect(this, &KavroService::ending, clientConnection, &ClientConnection::onServiceEnding);

    delete userSession;
    userSession = new UserSession(settings);
    // Wired before start(), so that whatever the session emits while starting already reaches the
    // client.
    wireUserSession();
    userSession->start();

    // The user session has precedence: its start stops the Device VPN, and its close schedules a
    // new attempt, which is again subject to the start rule.
    connect(userSession, &UserSession::sessionStarting, deviceSession, [this] { deviceSession->stopAuthorization(true); });
    connect(userSession, &UserSession::sessionClosed, deviceSession, &DeviceSession::delayedStartDeviceSession);
    connect(deviceSession, &DeviceSession::stateChanged, clientConnection, &ClientConnection::sendDeviceVpnState);
    connect(deviceSession, &DeviceSession::authChangedServer, clientConnection,
            &ClientConnection::sendDeviceVpnCurrentAuthServer);

    // Signals tell a client only what happens after it was connected to them, so the present state
    // is sent once by hand. updateState() has to follow the stateChanged connect above for the
    // same reason.
    clientConnection->sendDeviceVpnEnabled(deviceSession->isDeviceVpnEnabled());
    deviceSession->updateState();
}

void KavroService::wireUserSession()
{
    // Both objects must exist by now. The connections made here, in both directions, are the ones
    // clearClientConnection() cuts when the client leaves.
    ClientConnection* client = clientConnection;
    connect(userSession, &UserSession::utmAddressLoaded, client, &ClientConnection::sendUtmAddress);
    connect(userSession, &UserSession::updateClientState, client, &ClientConnection::sendClientState);
    connect(userSession, &UserSession::requestToken, client, &ClientConnection::sendRequestToken);
    connect(userSession, &UserSession::authChangedServer, client, &ClientConnection::sendCurrentAuthServer);
    connect(userSession, &UserSession::wgStatisticsChanged, client, &ClientConnection::sendWgStatistics);
    connect(userSession, &UserSession::requested2FACode, client, &ClientConnection::sendRequested2FACode);
    connect(userSession, &UserSession::failed2FAWaiting, client, &ClientConnection::sendFailed2FAWaiting);
    connect(userSession, &UserSession::welcomeUrlReceived, client, &ClientConnection::sendWelcomeUrlReceived);

    connect(client, &ClientConnection::authRequest, userSession, &UserSession::onAuthRequest);
    connect(client, &ClientConnection::ssoAuthRequest, userSession, &UserSession::onSsoAuthRequest);
    connect(client, &ClientConnection::ssoToken, userSession, &UserSession::onSsoToken);
    connect(client, &ClientConnection::confirm2FA, userSession, &UserSession::onConfirm2FA);
    connect(client, &ClientConnection::unauthentication, userSession, &UserSession::onUnauthentication);
}

void KavroService::clearClientConnection()
{
    qCDebug(kavroService) << "clearClientConnection";
    // A client's end can be reported more than once, by disconnected, by errorOccurred and by the
    // check on a new connection; the later calls find no session and stop here.
    if (!userSession)
        return;
    // The client may go away while one of the session's own slots is writing to it.
    clientConnection->disconnect(userSession);
    userSession->disconnect();
    userSession->deleteLater();
    // Cleared at once although the deletion is deferred: the slot is free for the next client, and
    // userSessionHoldsConnection() answers false from now on.
    userSession = nullptr;
}

void KavroService::onLocaleChanged(const QString& locale)
{
    qCDebug(kavroService) << "onLocaleChanged" << locale;
    // Removed whatever the new locale is, because the untranslated source texts are the English
    // ones and also serve when no translation is found.
    if (clientTranslator)
        QCoreApplication::removeTranslator(clientTranslator);

    // With "en_US" the source texts stay; "de_DE" is looked up. A bare "en" lacks the underscore
    // and is looked up too.
    if (!locale.startsWith(QLatin1String("en_"))) {
        if (QTranslator* translator = AgentTranslator::getTranslator(locale)) {
            // The old translator is deleted only once a new one is there to take its place; it was
            // already removed from the application above, so nothing uses it any more.
            delete clientTranslator;
            clientTranslator = translator;
            AgentTranslator::installTranslator(*QCoreApplication::instance(), clientTranslator);
        } else {
            if (!clientConnection || clientConnection->mayLogWarning())
                qCWarning(kavroUserSession).noquote() << "Unable to get translation. Current client locale: " + locale;
        }
    }

    // This status text is made here with tr(), so it must come after the translator was changed.
    if (userSession && userSession->getState() == States::Unauthorized)
        clientConnection->sendUpdateClientState(States::Unauthorized, tr("Not authorized"));
    // The Device VPN line was sent when the client connected, in the language of the client
    // before: it is told again in this client's language.
    if (userSession && deviceSession)
        deviceSession->updateState();
}

void KavroService::onDeviceVpnConfigChanged()
{
    qCDebug(kavroService) << "onDeviceVpnConfigChanged";
    // Stopped first so that the next start works with the new profile. If startDeviceSession()
    // declines, the Device VPN stays stopped.
    deviceSession->stopAuthorization(true);
    startDeviceSession();
}

void KavroService::onDeviceVpnConfigSet(const QJsonObject& object)
{
    qCDebug(kavroService).noquote() << "Received DeviceVPN configuration from the client:" << compact(object);
    // Loaded twice on purpose: one copy takes the client's values, the other stays as it was for
    // going back if the save fails.
    CertProfileInfo previous;
    previous.load();
    CertProfileInfo profile;
    profile.load();
    // A request that cannot be parsed is replaced by a default one, whose profile is then applied
    // and saved in the same way.
    profile.fromJson(clientchannel::DeviceVpnConfigSetRequest::fromJson(object)
                         .value_or(clientchannel::DeviceVpnConfigSetRequest{})
                         .profile);
    profile.save();
    if (!settingsReachedStorage()) {
        // The change would otherwise stay pending in memory, shown by "get" and lost at restart.
        previous.save();
        qCCritical(kavroService) << "Can't save the DeviceVPN configuration";
        // The error carries the former profile, so the client can show what is in force.
        clientConnection->sendDeviceVpnConfigError(previous.toJson());
        return;
    }
    // The answer goes out before the restart, so the client has its confirmation before state
    // changes follow.
    clientConnection->sendDeviceVpnConfig(profile.toJson());
    onDeviceVpnConfigChanged();
}

void KavroService::onDeviceVpnConfigGet(const QJsonObject& object)
{
    qCDebug(kavroService).noquote() << "Received a request from the client to get the DeviceVPN configuration:"
                                    << compact(object);
    // Read from the settings on each request; no copy is kept in this class that could grow stale.
    CertProfileInfo profile;
    profile.load();
    clientConnection->sendDeviceVpnConfig(profile.toJson());
}

void KavroService::startDeviceSession()
{
    qCDebug(kavroService) << "startDeviceSession";
    if (isTerminalMode()) {
        qCWarning(kavroService) << "Service in terminal mode. Unable to start device session.";
        return;
    }
    // An ordinary situation, so unlike terminal mode it is not logged as a warning.
    if (userSessionHoldsConnection())
        return;
    deviceSession->startAuthorization(true);
}

bool KavroService::userSessionHoldsConnection() const
{
    if (!userSession)
        return false;
    switch (userSession->getState()) {
    case States::Authorized:
    case States::Processing:
    case States::Required2FA:
    case States::Connecting:
    case States::Connected:
        return true;
    // Unauthorized ends up here, as would a state added later: one that needs the connection must
    // be listed above, or the Device VPN could start beside it.
    default:
        return false;
    }
}

void KavroService::onResetCustomConfig()
{
    qCDebug(kavroService) << "onResetCustomConfig";
    if (storage->load(customConfigKey).isNull()) {
        emit resetCustomConfig(false);
        return;
    }
    // Only the stored copy is removed. The loaded configuration, and with it terminal mode, stays
    // in force until loadCustomConfig() runs again.
    emit resetCustomConfig(storage->remove(customConfigKey));
}

void KavroService::onSetCustomConfig(const QJsonObject& config)
{
    qCDebug(kavroService) << "onSetCustomConfig";
    try {
        storage->store(customConfigKey, QJsonDocument(config).toJson(QJsonDocument::Indented));
    } catch (const std::exception& e) {
        // Not reloaded, so the requesting client is not told "OK".
        qCCritical(kavroService) << e.what();
        return;
    }
    // Read back from storage, so what takes effect is what a restart would load. The
    // customConfigChanged signal it emits also reaches the requesting client.
    loadCustomConfig();
    processTerminalSessionConfigChanges();
}

void KavroService::processTerminalSessionConfigChanges()
{
    qCDebug(kavroService) << "processTerminalSessionConfigChanges";
    // Judged by the configuration just loaded: one with terminal settings restarts the service,
    // even if it was in terminal mode before; one without them does not.
    if (!isTerminalMode())
        return;
    qCDebug(kavroService) << "Terminal session config changed. Restarting Service.";
    restartService();
}

void KavroService::restartService()
{
    // Leaving the event loop (status 0; the service manager starts the service again) lets the
    // sessions end as at a stop: "unauthorize" sent, the tunnel's routes and DNS change undone.
    emit ending();
    // exit() only tells the event loop to end and then returns, so the callers still run to their
    // end. The signal comes first, while the client can still be told.
    QCoreApplication::exit(0);
}
