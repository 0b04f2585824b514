#pragma once

#include <QString>
#include <sys/types.h>

namespace lab {

// A private X display for widget tests: Xvfb on the first display number it can take (it
// reports the number itself), and on request a tray host (trayer) so that a system tray
// exists. Both are stopped by pid when the object goes. Start it before the QApplication and
// point DISPLAY at display(); the tray host appears once QSystemTrayIcon reports a tray.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool start(bool withTrayHost, QString* error);
    // ":N" once started.
    QString display() const { return displayName; }

private:
    bool startTrayHost(QString* error);

    pid_t xvfb = -1;
    pid_t trayHost = -1;
    QString displayName;
};

} // namespace lab
