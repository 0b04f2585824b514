#pragma once

#include "States.h"

#include <QPixmap>

// The status pictures of the authorization page; a null pixmap for a value without a picture.
class StatusIcon {
public:
    StatusIcon() = delete;

    static QPixmap getAuthorizationIcon(States state);
    static QPixmap getDeviceVpnIcon(DeviceVpnStates state);
};
