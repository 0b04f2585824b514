/*
 * Runs one certificate authorization at a time for the machine and reacts to how it ends.
 * startAuthorization() turns away duplicate requests; authorize() reads the profile, asks for
 * permission and starts the dialogue, whose signals lead back to the handlers here. A failed
 * authorization or update arms the retry timer, which returns through onRetryDue(), and success
 * stops it. Non-null `authorization` and `update` pointers mark work that has not been torn down,
 * while `state` is what clients are told and also blocks new starts.
 */
#include "DeviceSession.h"

#include "CertProfileInfo.h"
#include "DnsSrv.h"
#include "LogRedaction.h"
#include "UTMAuthorization.h"
#include "UpdateManager.h"

#include <QSettings>

Q_LOGGING_CATEGORY(kavroDeviceSession, "kavroDeviceSession", QtDebugMsg)

namespace {

// A user session that ended gives the machine its tunnel back after this delay.
constexpr int delayedStartMs = 15000;

} // namespace

DeviceSession::DeviceSession(ServiceSettings settings)
    : settings(settings)
    , retryTimer(this)
    , delayTimer(this)
{
    qCDebug(kavroDeviceSession) << "DeviceSession";
    connect(&retryTimer, &QTimer::timeout, this, &DeviceSession::onRetryDue);
    connect(&delayTimer, &QTimer::timeout, this, &DeviceSession::startDeviceSession);
    delayTimer.setSingleShot(true);
}

DeviceSession::~DeviceSession()
{
    qCDebug(kavroDeviceSession) << "~DeviceSession";
    // The authorization and the update are children and go with the session; the authorization
    // tells the UTM "unauthorize" when it was authorized. Nothing may report to the client now.
    if (authorization)
        authorization->disconnect(this);
    if (update)
        update->disconnect(this);
}

void DeviceSession::setStartPermission(StartPermission permission)
{
    startPermission = std::move(permission);
}

void DeviceSession::startAuthorization(bool resetFailureLog)
{
    qCDebug(kavroDeviceSession) << "startAuthorization";
    // The pointer is tested too because authorize() sets no state when it begins: until a result
    // arrives, only `authorization` shows that one is running. A retry that comes due meanwhile
    // also ends here.
    if (state == DeviceVpnStates::Authorized || state == DeviceVpnStates::Processing || authorization) {
        qCDebug(kavroDeviceSession) << "DeviceVPN authorization is already started, ignore new request";
        return;
    }
    authorize(resetFailureLog);
}

void DeviceSession::authorize(bool resetFailureLog)
{
    CertProfileInfo profile;
    profile.load();
    if (!profile.isEnabled())
        return;
    if (!profile.isValid()) {
        // Switched off in the stored profile, so that later attempts end at the isEnabled() test
        // instead of logging this again.
        profile.setEnabled(false);
        profile.save();
        qCCritical(kavroDeviceSession) << "Empty or invalid key or certificate in profile for DeviceVPN";
        return;
    }
    // Without a rule the start is permitted; calling an empty std::function would throw. A refusal
    // resets the back-off and schedules nothing, so the next start has to be requested from
    // outside. Processing left by a failed update is changed to Unauthorized, or
    // startAuthorization() would refuse that request.
    if (startPermission && !startPermission()) {
        qCDebug(kavroDeviceSession) << "A user session holds the connection, DeviceVPN is not started";
        retryTimer.stop();
        if (state != DeviceVpnStates::Unauthorized)
            setState(DeviceVpnStates::Unauthorized);
        return;
    }

    authorization = new UTMAuthorization(DnsSrv::getHostsListFromDnsSrvHost(profile.getHost()), settings, this);
    connect(authorization, &UTMAuthorization::completed, this, &DeviceSession::onAuthCompleted);
    connect(authorization, &UTMAuthorization::updateRequired, this, &DeviceSession::onUpdateRequired);
    connect(authorization, &UTMAuthorization::changedServer, this, &DeviceSession::authChangedServer);
    connect(authorization, &UTMAuthorization::failed, this, &DeviceSession::onAuthFailed);
    if (resetFailureLog)
        resetPermanentLogged();
    authorization->startWithCertificate(profile.getCertData(), profile.getPrivateKeyData());
}

void DeviceSession::onRetryDue()
{
    qCDebug(kavroDeviceSession) << "onRetryDue";
    // After a failed update the state stays "updating" until the next authorization ends.
    if (state == DeviceVpnStates::Processing && !update && !authorization)
        authorize(false);
    else
        startAuthorization(false);
}

// Passing false keeps the grown back-off, because DeviceVpnTimer::stop() also returns it to 5
// seconds. This can run inside a signal of the authorization itself, hence deleteLater(), with
// disconnect() first so that its later signals do not arrive here.
void DeviceSession::stopAuthorization(bool stopRetryTimer)
{
    qCDebug(kavroDeviceSession) << "stopAuthorization";
    if (authorization) {
        authorization->disconnect(this);
        authorization->deleteLater();
        authorization.clear();
    }
    if (stopRetryTimer)
        retryTimer.stop();
    setState(DeviceVpnStates::Unauthorized);
}

bool DeviceSession::isDeviceVpnEnabled() const
{
    QSettings settings;
    // Without fallbacks a missing key is not looked up in organization-wide or system-wide
    // settings, so it reads as false.
    settings.setFallbacksEnabled(false);
    return settings.value(QStringLiteral("device/enabled"), false).toBool();
}

void DeviceSession::resetPermanentLogged()
{
    failureLogged = false;
}

void DeviceSession::updateState()
{
    qCDebug(kavroDeviceSession) << "updateState";
    emit stateChanged(state, QString());
}

void DeviceSession::delayedStartDeviceSession()
{
    qCDebug(kavroDeviceSession) << "delayedStartDeviceSession";
    // A request during the wait does not extend it: calls at 0 and 10 seconds give one start at
    // 15.
    if (!delayTimer.isActive())
        delayTimer.start(delayedStartMs);
}

void DeviceSession::onAuthCompleted()
{
    qCDebug(kavroDeviceSession) << "onAuthCompleted";
    setState(DeviceVpnStates::Authorized);
    retryTimer.stop();
}

void DeviceSession::onAuthFailed(QString message, qint64 timeout, bool permanent)
{
    qCDebug(kavroDeviceSession) << "onAuthFailed" << timeout;
    if (permanent && !failureLogged) {
        qCWarning(kavroDeviceSession).noquote() << "DeviceVPN authorization failed:" << escapedPeerText(message);
        failureLogged = true;
    }
    // The error goes out first with its text; stopAuthorization() then reports Unauthorized, which
    // is the state that remains during the wait.
    setState(DeviceVpnStates::Error, message);
    stopAuthorization(false);
    // Failures in a row wait 5, 10, 20 seconds and so on, as the interval was not reset above.
    retryTimer.start();
}

void DeviceSession::onUpdateRequired(QString domain, QString route)
{
    qCDebug(kavroDeviceSession) << "onUpdateRequired";
    // stopAuthorization() sets Unauthorized, so Processing has to be set after it to keep new
    // starts out while the update runs.
    stopAuthorization(false);
    setState(DeviceVpnStates::Processing, tr("Agent update required"));
    stopUpdate();
    update = new UpdateManager(this);
    update->setIgnoreSslErrors(settings.ignoreSslErrors);
    connect(update, &UpdateManager::completed, this, &DeviceSession::onUpdateCompleted);
    connect(update, &UpdateManager::failed, this, &DeviceSession::onUpdateFailed);
    update->start(domain, route);
}

void DeviceSession::onUpdateCompleted()
{
    qCDebug(kavroDeviceSession) << "onUpdateCompleted";
    setState(DeviceVpnStates::Processing, tr("Update completed"));
}

void DeviceSession::onUpdateFailed(QString message)
{
    qCDebug(kavroDeviceSession) << "onUpdateFailed";
    stopUpdate();
    setState(DeviceVpnStates::Processing, message);
    // Waits like a failed authorization: a UTM that keeps demanding a broken package is not
    // asked again at once.
    retryTimer.start();
}

void DeviceSession::stopUpdate()
{
    qCDebug(kavroDeviceSession) << "stopUpdate";
    if (!update)
        return;
    update->disconnect(this);
    update->deleteLater();
    update.clear();
}

void DeviceSession::setState(DeviceVpnStates newState, QString message)
{
    qCDebug(kavroDeviceSession) << "setState" << newState;
    state = newState;
    emit stateChanged(state, message);
}
