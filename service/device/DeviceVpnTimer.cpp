#include "DeviceVpnTimer.h"

DeviceVpnTimer::DeviceVpnTimer(QObject* parent)
    : QTimer(parent)
{
    setSingleShot(true);
    setInterval(std::chrono::seconds(initialSeconds));
    // Connected before any user of the timer, so the next interval is set before a retry runs.
    connect(this, &QTimer::timeout, this, &DeviceVpnTimer::updateTimout);
}

void DeviceVpnTimer::stop()
{
    QTimer::stop();
    setInterval(std::chrono::seconds(initialSeconds));
}

void DeviceVpnTimer::updateTimout()
{
    if (interval() < maximumSeconds * 1000)
        setInterval(std::chrono::milliseconds(interval() * factor));
}
