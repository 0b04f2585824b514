#pragma once

#include <QTimer>

// Single-shot back-off timer of the Device VPN retries: 5, 10, 20, ... up to 160 seconds.
class DeviceVpnTimer : public QTimer {
    Q_OBJECT
public:
    explicit DeviceVpnTimer(QObject* parent = nullptr);

public slots:
    // Cancels a pending retry and returns the back-off to its first step.
    void stop();

protected slots:
    void updateTimout();

private:
    qint64 initialSeconds = 5;
    qint64 maximumSeconds = 160;
    qint64 factor = 2;
};
