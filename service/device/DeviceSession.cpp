#include "DeviceSession.h"

#include "CertProfileInfo.h"

#include <QSettings>

Q_LOGGING_CATEGORY(kavroDeviceSession, "kavroDeviceSession", QtDebugMsg)

namespace {

// A user session that ended gives the machine its tunnel back after this delay.
constexpr int delayedStartMs = 15000;

} // namespace

DeviceSession::DeviceSession()
    : retryTimer(this)
    , delayTimer(this)
{
    qCDebug(kavroDeviceSession) << "DeviceSession";
    connect(&retryTimer, &QTimer::timeout, this, [this] { startAuthorization(false); });
    connect(&delayTimer, &QTimer::timeout, this, &DeviceSession::startDeviceSession);
    delayTimer.setSingleShot(true);
}

DeviceSession::~DeviceSession() = default;

void DeviceSession::startAuthorization(bool resetFailureLog)
{
    qCDebug(kavroDeviceSession) << "startAuthorization";
    if (state == DeviceVpnStates::Authorized || state == DeviceVpnStates::Processing) {
        qCDebug(kavroDeviceSession) << "DeviceVPN authorization is already started, ignore new request";
        return;
    }
    CertProfileInfo profile;
    profile.load();
    if (!profile.isEnabled())
        return;
    if (!profile.isValid()) {
        profile.setEnabled(false);
        profile.save();
        qCCritical(kavroDeviceSession) << "Empty or invalid key or certificate in profile for DeviceVPN";
        return;
    }
    if (resetFailureLog)
        resetPermanentLogged();
    // The certificate authorization at the UTM joins here once the UTM dialogue exists.
    qCWarning(kavroDeviceSession) << "The UTM dialogue is not available, DeviceVPN stays disconnected";
}

void DeviceSession::stopAuthorization(bool stopRetryTimer)
{
    qCDebug(kavroDeviceSession) << "stopAuthorization";
    if (stopRetryTimer)
        retryTimer.stop();
    setState(DeviceVpnStates::Unauthorized);
}

bool DeviceSession::isDeviceVpnEnabled() const
{
    QSettings settings;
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
    qCDebug(kavroDeviceSession) << "onAuthFailed";
    if (permanent && !failureLogged) {
        qCWarning(kavroDeviceSession) << "DeviceVPN authorization failed:" << message;
        failureLogged = true;
    }
    setState(DeviceVpnStates::Error, message);
    stopAuthorization(false);
    retryTimer.start();
}

void DeviceSession::setState(DeviceVpnStates newState, QString message)
{
    qCDebug(kavroDeviceSession) << "setState" << newState;
    state = newState;
    emit stateChanged(state, message);
}
