#pragma once

#include <QDebug>
#include <QMetaType>
#include <cstdint>

// Authorization state shared by the service and the client; travels as a JSON number.
enum class States : std::uint8_t {
    Unauthorized = 0,
    Error = 1,
    Authorized = 2,
    Processing = 3,
    Required2FA = 4,
    NotConnected = 5,
    Connecting = 6,
    Connected = 7,
};

// Device VPN state; travels as a JSON number.
enum class DeviceVpnStates : std::uint8_t {
    Unauthorized = 0,
    Error = 1,
    Authorized = 2,
    Processing = 3,
};

// Level of the service's "message" event.
enum class Levels : std::uint8_t {
    Information = 0,
    Warning = 1,
    Error = 2,
};

QDebug operator<<(QDebug debug, States state);
QDebug operator<<(QDebug debug, DeviceVpnStates state);
QDebug operator<<(QDebug debug, Levels level);

Q_DECLARE_METATYPE(States)
Q_DECLARE_METATYPE(DeviceVpnStates)
Q_DECLARE_METATYPE(Levels)
