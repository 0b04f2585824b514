#pragma once

#include "States.h"

#include <QPixmap>

// The status pictures of the authorization page; a null pixmap for a value without a picture.
class StatusIcon {
public:
    StatusIcon() = delete;

    // Drawn from the picture at its own size for the given device pixel ratio, so that a screen
    // at scale 2 shows it sharp instead of a doubled bitmap.
    static QPixmap getAuthorizationIcon(States state, qreal devicePixelRatio = 1.0);
    static QPixmap getDeviceVpnIcon(DeviceVpnStates state, qreal devicePixelRatio = 1.0);
};
