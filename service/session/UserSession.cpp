/*
 * Runs one client's authorization from request to end and reports each step as a signal. A
 * password or single-sign-on request passes through beginAuthorization, which creates the
 * UTMAuthorization. Its signals then move the state to second-factor checking, success, failure or
 * an agent update. The state decides which client calls are accepted, while the two guarded
 * pointers tell whether an authorization or an update is behind it. Stopping either one mutes it,
 * clears its pointer and emits sessionClosed before the next state is reported.
 */
#include "UserSession.h"

#include "AgentBuild.h"
#include "ChannelMessages.h"
#include "DnsSrv.h"
#include "UTMAuthorization.h"
#include "UpdateManager.h"

#include <QJsonDocument>
#include <QSettings>

Q_LOGGING_CATEGORY(kavroUserSession, "kavroUserSession", QtDebugMsg)

namespace {

// Default UTM address an administrator may provide; neither program writes it.
QString readUtmAddress()
{
    // System scope reads the machine-wide value, not one of the account the service runs under.
    // With fallbacks off, only this exact organization and application pair is searched, and a
    // missing value gives an empty string.
    QSettings settings(QSettings::SystemScope, QStringLiteral(KAVRO_SETTINGS_ORGANIZATION), QStringLiteral(KAVRO_SETTINGS_APPLICATION));
    settings.setFallbacksEnabled(false);
    return settings.value(QStringLiteral("UtmAddress"), QString()).toString();
}

} // namespace

UserSession::UserSession(ServiceSettings settings, QObject* parent)
    : QObject(parent)
    , settings(settings)
{
    qCDebug(kavroUserSession) << "UserSession";
}

void UserSession::start()
{
    // The second call changes nothing: it passes the current state back in, so that a client hears
    // it without a transition having happened.
    emit utmAddressLoaded(readUtmAddress());
    setState(state, tr("Not authorized"));
}

UserSession::~UserSession()
{
    qCDebug(kavroUserSession) << "~UserSession";
    // The authorization and the update are children and go with the session: the authorization
    // tells the UTM "unauthorize" when it was authorized. No state is reported and the Device VPN
    // is not restarted by a client's departure.
}

// There is no comparison with the old state: onUpdateCompleted relies on this to report Processing
// again with a new text. The member is set before the signal, so a directly connected slot that
// calls getState already sees the new value.
void UserSession::setState(States newState, QString message, qint64 timeout, bool permanent)
{
    qCDebug(kavroUserSession).nospace() << "setState: " << newState << ", message: " << message;
    state = newState;
    emit updateClientState(state, message, timeout, permanent);
}

States UserSession::getState() const
{
    return state;
}

// The answer depends on the state and on the live pointers, so it must be fetched before
// unauthorize resets them.
QString UserSession::getMessageOnUnauthRequest() const
{
    switch (state) {
    case States::Unauthorized:
    case States::Error:
        return tr("Already unauthorized");
    case States::Authorized:
        return tr("Successfully unauthorized");
    case States::Processing:
    case States::Required2FA:
        // Processing covers both a running authorization and a running update, so the pointers
        // decide. They are not set together, because onUpdateRequired drops the authorization
        // before it creates the update.
        if (authorization)
            return tr("Authorization canceled");
        if (update)
            return tr("Agent update canceled");
        return QString();
    default:
        return QString();
    }
}

void UserSession::unauthorize(QString message)
{
    qCDebug(kavroUserSession) << "unauthorize";
    // Both calls do nothing when their pointer is null, so this works in any state. Listeners get
    // sessionClosed, if something was running, before the Unauthorized report.
    stopUpdate();
    stopAuthorization();
    setState(States::Unauthorized, message);
}

void UserSession::stopUpdate()
{
    qCDebug(kavroUserSession) << "stopUpdate";
    if (!update)
        return;
    // Muting comes first, so no late result can change the state. Deletion is deferred because
    // onUpdateFailed gets here from inside the update's own signal, and the pointer is cleared by
    // hand since it would otherwise stay set until the deferred deletion.
    update->disconnect(this);
    update->deleteLater();
    update.clear();
    // An update that failed or was cancelled ends the session without replacing the service:
    // the Device VPN, kept waiting while the update ran, gets its delayed start again.
    emit sessionClosed();
}

void UserSession::stopAuthorization()
{
    qCDebug(kavroUserSession) << "stopAuthorization";
    if (!authorization)
        return;
    // Same order as in stopUpdate: onAuthFailed and onUpdateRequired call this while the
    // authorization is still emitting, so deleting it directly would destroy the sender in
    // mid-signal.
    authorization->disconnect(this);
    authorization->deleteLater();
    authorization.clear();
    emit sessionClosed();
}

UTMAuthorization* UserSession::beginAuthorization(QString const& utmHost)
{
    // The methods here that enter Unauthorized or Error have already dropped the authorization and
    // the update, so the assignment below replaces no running one. A second request during
    // Processing, for example, gets null and leaves the first untouched.
    if (state != States::Unauthorized && state != States::Error) {
        qCDebug(kavroUserSession) << "Authorization is already started, ignore new request";
        return nullptr;
    }
    // The state changes before the signal and the host lookup, so a request raised by a slot in
    // between is already refused.
    setState(States::Processing, tr("Authorization process started"));
    emit sessionStarting();
    const QList<QString> hosts = DnsSrv::getHostsListFromDnsSrvHost(utmHost);
    auto* auth = new UTMAuthorization(hosts, settings, this);
    authorization = auth;
    // What every kind of session takes from its authorization; each kind adds its own.
    connect(auth, &UTMAuthorization::completed, this, &UserSession::onAuthCompleted);
    connect(auth, &UTMAuthorization::updateRequired, this, &UserSession::onUpdateRequired);
    connect(auth, &UTMAuthorization::changedServer, this, &UserSession::authChangedServer);
    connect(auth, &UTMAuthorization::failed, this, &UserSession::onAuthFailed);
    return auth;
}

void UserSession::onAuthRequest(QString utmHost, QString login, QString password)
{
    qCDebug(kavroUserSession) << "onAuthRequest";
    UTMAuthorization* auth = beginAuthorization(utmHost);
    if (!auth)
        return;
    // Connections are made before the start call, so nothing emitted while starting is lost.
    connect(auth, &UTMAuthorization::authStateChanged, this, &UserSession::onAuthStateChanged);
    connect(auth, &UTMAuthorization::requested2FACode, this, &UserSession::onRequested2FACode);
    connect(auth, &UTMAuthorization::failed2FAWaiting, this, &UserSession::failed2FAWaiting);
    connect(auth, &UTMAuthorization::welcomeUrlReceived, this, &UserSession::welcomeUrlReceived);
    auth->startWithPassword(login, password);
}

void UserSession::onSsoAuthRequest(QString utmHost, QString dcDomain)
{
    qCDebug(kavroUserSession) << "onSsoAuthRequest";
    UTMAuthorization* auth = beginAuthorization(utmHost);
    if (!auth)
        return;
    // A single-sign-on session forwards no statistics, no second-factor request and no welcome page.
    connect(auth, &UTMAuthorization::requestToken, this, &UserSession::requestToken);
    auth->startWithSSO(dcDomain);
}

void UserSession::onSsoToken(QString token)
{
    qCDebug(kavroUserSession) << "onSsoToken";
    // Processing also holds during an agent update, when no authorization exists; hence the
    // separate pointer check below.
    if (state != States::Processing) {
        qCDebug(kavroUserSession) << "Authorization was completed before token is received";
        return;
    }
    if (authorization)
        authorization->sendToken(token);
}

void UserSession::onConfirm2FA(QString code)
{
    qCDebug(kavroUserSession) << "onConfirm2FA";
    // Sending a code leaves the state at Required2FA, so another code can follow until the
    // authorization reports a result.
    if (state != States::Required2FA || !authorization) {
        qCCritical(kavroUserSession) << "Service not in require2FA mode";
        return;
    }
    authorization->send2FACredits(code);
}

void UserSession::onUnauthentication()
{
    qCDebug(kavroUserSession) << "Unauthentication request from client";
    unauthorize(getMessageOnUnauthRequest());
}

void UserSession::onAuthStateChanged(QJsonObject jObj)
{
    if (jObj.isEmpty())
        return;
    // Only statistics go on to the client, as the whole object. Any other type, or an object that
    // does not parse as a numbered message, is just logged.
    const std::optional<clientchannel::Numbered> event = clientchannel::Numbered::fromJson(jObj);
    if (event && event->type == MessageType::WgStatistics) {
        emit wgStatisticsChanged(jObj);
        return;
    }
    qCCritical(kavroUserSession).noquote() << "Undefined message type"
                                           << QJsonDocument(jObj).toJson(QJsonDocument::Indented);
}

// The authorization object is kept after success: a later failure from it still arrives at
// onAuthFailed and moves the session to Error.
void UserSession::onAuthCompleted()
{
    qCDebug(kavroUserSession) << "Authorization is completed";
    setState(States::Authorized, tr("Successfully authorized"));
}

void UserSession::onAuthFailed(QString message, qint64 timeout, bool permanent)
{
    qCDebug(kavroUserSession) << "Authorization is failed:" << message << timeout;
    stopUpdate();
    stopAuthorization();
    setState(States::Error, message, timeout, permanent);
}

void UserSession::onRequested2FACode(QString message)
{
    // The state goes first, so that onConfirm2FA accepts a code even if the request below is
    // answered at once.
    setState(States::Required2FA, tr("2FA checking"));
    emit requested2FACode(message);
}

void UserSession::onUpdateRequired(QString domain, QString route)
{
    qCDebug(kavroUserSession) << "Agent update required";
    // Dropping the authorization first keeps its remaining signals from overwriting the update's
    // progress. It also emits sessionClosed, which comes a second time if the update is later
    // stopped.
    stopAuthorization();
    setState(States::Processing, tr("Agent is being updated, installer is downloading..."));
    update = new UpdateManager(this);
    update->setIgnoreSslErrors(settings.ignoreSslErrors);
    connect(update, &UpdateManager::completed, this, &UserSession::onUpdateCompleted);
    connect(update, &UpdateManager::failed, this, &UserSession::onUpdateFailed);
    update->start(domain, route);
}

void UserSession::onUpdateCompleted()
{
    qCDebug(kavroUserSession) << "Update completed";
    // Only the text changes. While the installer launches, the state stays Processing and the
    // update pointer stays set, so new authorization requests are still ignored.
    setState(States::Processing, tr("Agent is being updated, installer is launching..."));
}

void UserSession::onUpdateFailed(QString message)
{
    qCDebug(kavroUserSession) << "Update failed:" << message;
    stopUpdate();
    setState(States::Error, tr("Agent update failed: %1").arg(message));
}
