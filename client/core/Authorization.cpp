/*
 * Runs the client's side of the session with the service: it turns channel signals into states,
 * tray messages and page events, and sends the authorization requests. After connecting it waits
 * for both an authorization state and the JSON configuration, then announces the first connection
 * once. A chosen profile is kept, so that a retry asked for by the service can send the same
 * request again. Losing the connection drops the retry and the SSO context and schedules a
 * reopening of the channel.
 */
#include "Authorization.h"

#include "ChannelMessages.h"
#include "GssapiSSOAuthorization.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdlib>

using clientchannel::Numbered;
namespace key = clientchannel::key;

namespace {

// The first connection may complete inside start(), before the application's event loop runs,
// and an exit requested then would be forgotten: the request waits for the loop instead.
void endEventLoop(int code)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

// The pages read the service's numbered messages as they travel; the client's own numbers
// (Device VPN state, UTM host) take the same form.
QJsonObject pageEvent(MessageType type, const QJsonValue& value)
{
    return Numbered{type, value}.toJson();
}

} // namespace

Authorization::Authorization(QObject* parent)
    : QObject(parent)
{
    // Whole-second accuracy is enough for a retry delay. The timer fires once, so each further
    // attempt needs a new error with a delay from the service, handled in onAuthState.
    repeatTimer.setTimerType(Qt::VeryCoarseTimer);
    repeatTimer.setSingleShot(true);
    connect(&repeatTimer, &QTimer::timeout, this, &Authorization::doAuthorization);

    connect(&channel, &ServiceChannel::connected, this, &Authorization::onSocketConnected);
    connect(&channel, &ServiceChannel::peerRefused, this, &Authorization::onPeerRefused);
    connect(&channel, &ServiceChannel::disconnected, this, &Authorization::onSocketDisconnected);
    connect(&channel, &ServiceChannel::errorOccurred, this, &Authorization::onSocketError);
    connect(&channel, &ServiceChannel::authStateReceived, this, &Authorization::onAuthState);
    connect(&channel, &ServiceChannel::authStateTextReceived, this, &Authorization::onAuthStateText);
    connect(&channel, &ServiceChannel::ssoTokenRequested, this, &Authorization::onSsoTokenRequested);
    connect(&channel, &ServiceChannel::serviceMessageReceived, this, &Authorization::onServiceMessage);
    connect(&channel, &ServiceChannel::controlReceived, this, &Authorization::onControl);
    connect(&channel, &ServiceChannel::jsonConfigReceived, this, &Authorization::onJsonConfig);
    connectPageEvents();
}

Authorization::~Authorization()
{
    // Cuts the channel off first, so that a signal it emits while being torn down cannot run
    // handlers such as destroySocket on a partly destroyed object.
    channel.disconnect(this);
}

void Authorization::start()
{
    qCDebug(kavroAuthorization) << "start";
    createSocket();
}

// Stores the state before emitting, so that receivers and onAuthStateText work with the new one.
// It emits even when the state is unchanged, since the message may differ.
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
    channel.send(object);
}

void Authorization::createSocket()
{
    qCDebug(kavroAuthorization) << "createSocket";
    // Set before opening, because the connection may complete inside open(); in the other order
    // Connecting would overwrite Connected.
    setState(States::Connecting, tr("Connecting to the Service"));
    channel.open();
}

// Runs for every connection, so the opening is sent again after a reconnection.
void Authorization::onSocketConnected()
{
    setState(States::Connected, tr("Connected to the Service"));
    channel.sendOpening();
}

// Ends the application with status 1 and schedules no reconnection, unlike the handlers for a lost
// connection or a socket error.
void Authorization::onPeerRefused()
{
    qCCritical(kavroAuthorization) << "The service must be run as administrators group.";
    endEventLoop(1);
}

void Authorization::onSocketDisconnected()
{
    qCDebug(kavroAuthorization) << "Disconnected from the Service";
    destroySocket(ReconnectDelayMs);
}

void Authorization::onSocketError(QLocalSocket::LocalSocketError error)
{
    qCWarning(kavroAuthorization) << "onSocketError" << "Socket error" << error << channel.errorString();
    destroySocket(ReconnectDelayMs);
}

// Common end of a connection after a disconnect or a socket error. The flags used by
// processFirstConnect are left alone, so a reconnection does not announce a first connection
// again.
void Authorization::destroySocket(unsigned int timeout)
{
    qCDebug(kavroAuthorization) << "destroySocket" << timeout;
    setState(States::NotConnected, tr("Restarting the connection to the Service"));
    // A lost service ends a pending repetition: only the reconnection waits.
    repeatTimer.stop();
    // The context belongs to the exchange that was just lost. A token request arriving without a
    // new one is refused in onSsoTokenRequested.
    ssoAuthorization.reset();
    channel.reopenIn(int(timeout));
    // With the connection gone, the pages are told directly that the Device VPN is off instead of
    // keeping the last value they received.
    emit messageForUi(pageEvent(MessageType::DeviceVpnEnabled, false));
}

// Wires the channel signals that change no authorization state: each lambda only packs its values
// into JSON and passes them to forwardToPages. With this object as context, the connections end
// with it.
void Authorization::connectPageEvents()
{
    connect(&channel, &ServiceChannel::wgStatisticsReceived, this, [this](const QJsonObject& statistics) {
        forwardToPages(pageEvent(MessageType::WgStatistics, statistics));
    });
    connect(&channel, &ServiceChannel::deviceVpnConfigReceived, this,
            [this](const QJsonObject& config, std::optional<QString> message) {
                forwardToPages(clientchannel::DeviceVpnConfigReply{config, message}.toJson());
            });
    connect(&channel, &ServiceChannel::clientCommandReceived, this, [this](const QJsonArray& commands) {
        forwardToPages(pageEvent(MessageType::ClientCommand, commands));
    });
    connect(&channel, &ServiceChannel::deviceVpnEnabledReceived, this, [this](bool enabled) {
        forwardToPages(pageEvent(MessageType::DeviceVpnEnabled, enabled));
    });
    connect(&channel, &ServiceChannel::deviceVpnStateReceived, this,
            [this](std::optional<int> deviceState, std::optional<QString> message) {
                // The only page event with two values.
                QJsonObject event = pageEvent(MessageType::DeviceVpnState, QJsonValue::Undefined);
                // Each value is inserted only if present, so a missing state is an absent key and
                // cannot be mistaken for state 0.
                if (deviceState)
                    event.insert(key::State, *deviceState);
                if (message)
                    event.insert(key::Message, *message);
                forwardToPages(event);
            });
    connect(&channel, &ServiceChannel::authServerReceived, this,
            [this](const QString& host) { forwardToPages(pageEvent(MessageType::AuthServer, host)); });
    // The lambdas below outlive this call, so they capture this local helper by value; a reference
    // would dangle once the function returns.
    const auto answer = [this](MessageType type, const QJsonValue& message) {
        forwardToPages(pageEvent(type, message));
    };
    connect(&channel, &ServiceChannel::setJsonConfigAnswered, this,
            [answer](const QString& text) { answer(MessageType::SetJsonConfigResponse, text); });
    connect(&channel, &ServiceChannel::resetJsonConfigAnswered, this,
            [answer](const QString& text) { answer(MessageType::ResetJsonConfigResponse, text); });
    connect(&channel, &ServiceChannel::printJsonConfigAnswered, this,
            [answer](std::optional<QJsonObject> document, const QString& text) {
                // Both outcomes travel under one message type: an object is the printed
                // configuration, a string is the service's text in its place.
                answer(MessageType::PrintJsonConfigResponse, document ? QJsonValue(*document) : QJsonValue(text));
            });
}

void Authorization::forwardToPages(const QJsonObject& event)
{
    emit messageForUi(event);
}

void Authorization::onJsonConfig(const QByteArray& document)
{
    // Only the first configuration counts. The flag survives a reconnection, so a configuration
    // sent again then is logged and dropped.
    if (jsonConfigReceived) {
        qCInfo(kavroAuthorization) << "Unexpected JSON config received. Ignoring.";
        return;
    }
    const QByteArray indented = QJsonDocument::fromJson(document).toJson(QJsonDocument::Indented);
    // Must be set before processFirstConnect runs, which dereferences it as soon as the flag is
    // true.
    config = std::make_unique<CustomConfig::Config>(QString::fromUtf8(indented),
                                                    CustomConfig::ValidationType::NoValidation);
    jsonConfigReceived = true;
    processFirstConnect();
}

// An error splits three ways. Permanent gives Unauthorized, whatever the delay. Not permanent with
// a delay of 5000 shows Processing and repeats the authorization after five seconds. Not permanent
// with a delay of 0 is passed on as a plain Error. The first two return early and do not count as
// the state that processFirstConnect waits for.
void Authorization::onAuthState(States received, const QString& message, int timeoutMs, bool permanent)
{
    // Token requests belong to an authorization in progress, so the context is kept during
    // Processing; any other state ends the exchange.
    if (received != States::Processing)
        ssoAuthorization.reset();
    if (received == States::Error && (permanent || timeoutMs > 0)) {
        // The service's retry replaces a pending reconnection.
        channel.cancelReopen();
        if (permanent) {
            setState(States::Unauthorized, message);
        } else {
            setState(States::Processing, tr("Reconnecting after the error: '%1'").arg(message));
            repeatTimer.start(timeoutMs);
        }
        return;
    }
    setState(received, message);
    authStateReceived = true;
    processFirstConnect();
}

void Authorization::onAuthStateText(States received, const QString& message)
{
    // A text for another state than the current one is out of date.
    if (received == state)
        emit updateState(state, message);
}

void Authorization::onServiceMessage(int level, const QString& text)
{
    // The default for every level other than error and warning, including numbers this client does
    // not know.
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (level == int(Levels::Error))
        icon = QSystemTrayIcon::Critical;
    else if (level == int(Levels::Warning))
        icon = QSystemTrayIcon::Warning;
    emit showTrayUI(icon, tr("Message from the Service: '%1'").arg(text));
}

void Authorization::onControl(const QString& subject, const QString& value, const QJsonObject& payload)
{
    // The state changes first, so receivers of newControlMsg already find Required2FA. This
    // subject is still forwarded like the others.
    if (subject == clientchannel::subject::TwoFactorRequired)
        setState(States::Required2FA, tr("2FA checking"));
    emit newControlMsg(subject, value, payload);
}

// Answers one step of the SSO exchange. The same context object serves successive requests until
// onAuthState, a lost connection or a new SSO start replaces or drops it.
void Authorization::onSsoTokenRequested(const QString& utmDomain, const QString& accessToken)
{
    if (!ssoAuthorization) {
        unauthRequest();
        emit showTrayUI(QSystemTrayIcon::Critical, tr("SSO authorization context is not allocated"));
        return;
    }
    QString token;
    QString error;
    const int rc = ssoAuthorization->genToken(utmDomain, accessToken, token, error);
    // Accepts a range of result codes, so it relies on the numeric order of the enumeration: a
    // code added between NoToken and Complete would also send its token.
    if (rc >= SSOAuthorization::NoToken && rc <= SSOAuthorization::Complete) {
        channel.sendSsoToken(token);
    } else if (rc == SSOAuthorization::Failed) {
        unauthRequest();
        emit showTrayUI(QSystemTrayIcon::Critical, tr("SSOGenToken failed: '%1'").arg(error));
    }
}

// Called after each of the two awaited messages, which may come in either order; the later one
// gets past this check.
void Authorization::processFirstConnect()
{
    if (!firstConnectPending || !authStateReceived || !jsonConfigReceived)
        return;
    if (config->terminalConfig().has_value()) {
        qCInfo(kavroAuthorization) << "Service in terminal mode. Closing UI";
        // Ends the process at once without returning to the event loop, so firstConnect is not
        // emitted in terminal mode.
        std::exit(0);
    }
    // Cleared before emitting, so a receiver that causes another call here cannot trigger a second
    // announcement.
    firstConnectPending = false;
    emit firstConnect(*config);
}

void Authorization::startAuthorization(const ProfileInfoBase* newProfile)
{
    qCDebug(kavroAuthorization) << "startAuthorization";
    // Kept beyond this call because repeatTimer runs doAuthorization without arguments and reads
    // the profile from here.
    profile = newProfile;
    doAuthorization();
}

void Authorization::doAuthorization()
{
    qCDebug(kavroAuthorization) << "doAuthorization";
    // Each attempt returns true when the profile is of its type, even if the request could not be
    // sent. A password profile with an empty login therefore keeps its own error and does not
    // reach the general one below. A null profile matches neither type and ends there.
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

// Checks in a fixed order and reports the first problem: with login and server both empty, the
// reason is the login. The error text is written only on failure. Success means that the request
// was handed to the channel, not that the service accepted it; the outcome comes through
// onAuthState.
bool Authorization::startPasswordAuth(QString login, QString password, QString server, QString& error)
{
    QString reason;
    if (!channel.hasSocket())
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
    channel.sendAuthorize(login, password, server);
    return true;
}

bool Authorization::startSSOAuth(const QString& domain, QString server, QString& error)
{
    QString reason;
    if (!channel.hasSocket())
        reason = tr("no connection to the Service");
    else if (domain.isEmpty())
        reason = tr("domain is empty");
    else if (server.isEmpty())
        reason = tr("Server is empty");
    if (!reason.isEmpty()) {
        error = tr("Failed to start SSO authorization: '%1'").arg(reason);
        return false;
    }
    // Created before the request goes out, so that the token request it leads to finds a context.
    // A context from an earlier attempt is replaced, but only once the checks have passed.
    ssoAuthorization = std::make_unique<GssapiSSOAuthorization>();
    channel.sendSsoAuthorize(server, domain);
    return true;
}

// Either cancels a waiting retry locally or asks the service to end the authorization. Also used
// by onSsoTokenRequested when a token cannot be produced.
void Authorization::unauthRequest()
{
    qCDebug(kavroAuthorization) << "unauthRequest";
    if (!channel.hasSocket()) {
        emit showTrayUI(QSystemTrayIcon::Critical,
                        tr("Failed to start unauthorization: '%1'").arg(tr("no connection to the Service")));
        return;
    }
    // A pending repetition or reconnection is cancelled instead of asking the service.
    if (repeatTimer.isActive() || channel.reopenPending()) {
        // Both are stopped, whichever was pending, so that neither a repeated request nor a
        // reopening follows the cancellation.
        repeatTimer.stop();
        channel.cancelReopen();
        setState(States::Error, tr("Reconnection request canceled"));
        return;
    }
    // No state is set here; it changes when the service reports one.
    channel.sendUnauthorize();
}

// Leaves the state as it is: Required2FA stays until another handler changes it.
void Authorization::send2FACredits(QString code)
{
    qCDebug(kavroAuthorization) << "send2FACredits";
    channel.sendSecondFactorCode(code);
}
