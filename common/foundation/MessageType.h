#pragma once

// The integer "message_type" of the client channel.
enum class MessageType : int {
    WgStatistics = 1,
    DeviceVpnConfig = 2,
    ClientCommand = 3,
    DeviceVpnEnabled = 4,
    DeviceVpnState = 5, // inside the client only, never on the socket
    AuthServer = 6,     // inside the client only, never on the socket
    SetJsonConfig = 7,
    ResetJsonConfig = 8,
    GetJsonConfig = 9,
    PrintJsonConfig = 10,
    SetJsonConfigResponse = 11,
    ResetJsonConfigResponse = 12,
    GetJsonConfigResponse = 13,
    PrintJsonConfigResponse = 14,
};

// The number as it travels in "message_type".
constexpr int toInt(MessageType type)
{
    return static_cast<int>(type);
}
