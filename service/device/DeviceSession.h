#pragma once

#include "DeviceVpnTimer.h"
#include "States.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(kavroDeviceSession)

// The machine-level Device VPN: authorizes the computer with the certificate of the
// Device VPN profile while no user session holds the connection, and reports its state.
class DeviceSession : public QObject {
    Q_OBJECT
public:
    DeviceSession();
    ~DeviceSession() override;

    void startAuthorization(bool resetFailureLog);
    void stopAuthorization(bool stopRetryTimer);
    bool isDeviceVpnEnabled() const;
    void resetPermanentLogged();

signals:
    void stateChanged(DeviceVpnStates state, QString message);
    void authChangedServer(QString server);
    void startDeviceSession();

public slots:
    // Re-reports the current state, for a newly accepted client.
    void updateState();
    void delayedStartDeviceSession();

private slots:
    void onAuthCompleted();
    void onAuthFailed(QString message, qint64 timeout, bool permanent);
    void setState(DeviceVpnStates state, QString message = QString());

private:
    DeviceVpnStates state = DeviceVpnStates::Unauthorized;
    bool failureLogged = false;
    DeviceVpnTimer retryTimer;
    QTimer delayTimer;
};
