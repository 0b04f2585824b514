#include "ConnectionStatus.h"

ConnectionStatus::ConnectionStatus(QObject* parent)
    : QObject(parent)
{
}

bool ConnectionStatus::hostLineVisible() const
{
    // Hidden while neither session has got further than unauthorized or failed.
    const bool userSessionIdle = authState_ == States::Unauthorized || authState_ == States::Error;
    const bool deviceSessionIdle =
        deviceVpnState_ == DeviceVpnStates::Unauthorized || deviceVpnState_ == DeviceVpnStates::Error;
    return !host_.isEmpty() && !(userSessionIdle && deviceSessionIdle);
}

void ConnectionStatus::updateState(States state, const QString& message)
{
    // One loss of the service reports NotConnected at every retry, and twice when the socket
    // both fails and disconnects: the user hears of it once and may keep the window closed.
    const bool repeatedOutage = state == States::NotConnected && serviceLost;
    if (state == States::NotConnected)
        serviceLost = true;
    else if (state != States::Connecting)
        serviceLost = false;

    switch (state) {
    case States::Error:
    case States::NotConnected:
        emit sessionFailed();
        if (!repeatedOutage)
            emit attentionNeeded(message);
        break;
    case States::Unauthorized:
    case States::Authorized:
        // The service repeats the state in the client's language once it has learnt it: the
        // repeat updates the texts but is no news.
        if (!(stateSeen && state == authState_))
            emit sessionSettled(state, message);
        break;
    default:
        break;
    }
    if (state != States::Required2FA)
        emit secondFactorOver();
    stateSeen = true;
    authState_ = state;
    emitHostLine();
}

void ConnectionStatus::setDeviceVpnState(DeviceVpnStates state)
{
    deviceVpnState_ = state;
    emitHostLine();
}

void ConnectionStatus::setHost(const QString& host)
{
    host_ = host;
    emitHostLine();
}

void ConnectionStatus::emitHostLine()
{
    emit hostLineChanged(hostLineVisible(), host_);
}
