#include "States.h"

#include <iterator>

namespace {

// Writes the text as it stands; the quote characters are part of the text.
QDebug writePlain(QDebug debug, const char* text)
{
    // A const char* goes out unquoted, followed by the automatic space when spacing is on.
    if (text)
        debug << text;
    return debug;
}

const char* stateText(unsigned value)
{
    static const char* const texts[] = {
        "\"Unauthorized state\"", "\"Error state\"", "\"Authorized state\"", "\"Processing state\"",
        "\"Required 2FA\"", "\"NotConnected state\"", "\"Connecting state\"", "\"Connected state\"",
    };
    return value < std::size(texts) ? texts[value] : nullptr;
}

} // namespace

QDebug operator<<(QDebug debug, States state)
{
    return writePlain(debug, stateText(static_cast<unsigned>(state)));
}

QDebug operator<<(QDebug debug, DeviceVpnStates state)
{
    const auto value = static_cast<unsigned>(state);
    return writePlain(debug, value <= static_cast<unsigned>(DeviceVpnStates::Processing) ? stateText(value) : nullptr);
}

QDebug operator<<(QDebug debug, Levels level)
{
    static const char* const texts[] = {"\"Information\"", "\"Warning\"", "\"Error\""};
    const auto value = static_cast<unsigned>(level);
    return writePlain(debug, value < std::size(texts) ? texts[value] : nullptr);
}
