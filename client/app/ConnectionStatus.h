#pragma once

#include "States.h"

#include <QObject>
#include <QString>

// What the window knows of the connection: the user session's state, the Device VPN's state and
// the UTM host in use. Told every report, it says what the view must do about it.
class ConnectionStatus : public QObject {
    Q_OBJECT
public:
    explicit ConnectionStatus(QObject* parent = nullptr);

    States authState() const { return authState_; }
    DeviceVpnStates deviceVpnState() const { return deviceVpnState_; }
    QString host() const { return host_; }
    // The server line is shown while a host is known and a session (user or device) holds it.
    bool hostLineVisible() const;

    // A state (with its text) reported by the service client.
    void updateState(States state, const QString& message);
    void setDeviceVpnState(DeviceVpnStates state);
    void setHost(const QString& host);

signals:
    // The session failed or the service was lost (once per outage): the user should see it.
    void attentionNeeded(const QString& message);
    // The session ended in an error or the service was lost: typed credentials are spent.
    void sessionFailed();
    // A new unauthorized or authorized state (not the same state again in other words).
    void sessionSettled(States state, const QString& message);
    // Every state but the second-factor one ends a second-factor question.
    void secondFactorOver();
    void hostLineChanged(bool visible, const QString& host);

private:
    void emitHostLine();

    States authState_ = States::Unauthorized;
    DeviceVpnStates deviceVpnState_ = DeviceVpnStates::Unauthorized;
    QString host_;
    // A state has come from the service (authState_ is more than its initial value).
    bool stateSeen = false;
    // Set from the first NotConnected until the service is reached again.
    bool serviceLost = false;
};
