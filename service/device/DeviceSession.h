#pragma once

#include "DeviceVpnTimer.h"
#include "ServiceSettings.h"
#include "States.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class UTMAuthorization;
class UpdateManager;

Q_DECLARE_LOGGING_CATEGORY(kavroDeviceSession)

// The machine-level Device VPN: authorizes the computer with the certificate of the Device VPN
// profile while no user session holds the connection, retries failures with a growing delay,
// runs the agent update the UTM demands, and reports its state.
class DeviceSession : public QObject {
    Q_OBJECT
public:
    // Whether the Device VPN may build a tunnel now; asked before every authorization it begins.
    using StartPermission = std::function<bool()>;

    explicit DeviceSession(ServiceSettings settings);
    ~DeviceSession() override;

    void startAuthorization(bool resetFailureLog);
    void stopAuthorization(bool stopRetryTimer);
    bool isDeviceVpnEnabled() const;
    void resetPermanentLogged();
    // The owner's start rule, so that a retry or a restart after a failed update never opens a
    // second tunnel beside a user session's.
    void setStartPermission(StartPermission permission);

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
    void onUpdateRequired(QString domain, QString route);
    void onUpdateCompleted();
    void onUpdateFailed(QString message);
    void stopUpdate();
    void setState(DeviceVpnStates state, QString message = QString());

private:
    void onRetryDue();
    // The start after the already-started test: profile, certificate, permission, authorization.
    void authorize(bool resetFailureLog);

    const ServiceSettings settings;
    DeviceVpnStates state = DeviceVpnStates::Unauthorized;
    QPointer<UpdateManager> update;
    QPointer<UTMAuthorization> authorization;
    bool failureLogged = false;
    DeviceVpnTimer retryTimer;
    QTimer delayTimer;
    StartPermission startPermission;
};
