#include "StatusIcon.h"

#include <QMap>
#include <QString>

namespace {

template <typename State>
QPixmap pictureFor(const QMap<State, QString> &icons, State state)
{
    const auto found = icons.constFind(state);
    return found == icons.cend() ? QPixmap() : QPixmap(found.value());
}

} // namespace

QPixmap StatusIcon::getAuthorizationIcon(States state)
{
    static const QMap<States, QString> icons{
        {States::Unauthorized, QStringLiteral(":/images/account_gray.svg")},
        {States::Error, QStringLiteral(":/images/account_red.svg")},
        {States::Authorized, QStringLiteral(":/images/account_green.svg")},
        {States::Processing, QStringLiteral(":/images/account_blue.svg")},
        {States::Required2FA, QStringLiteral(":/images/account_blue.svg")},
        {States::NotConnected, QStringLiteral(":/images/account_gray.svg")},
        {States::Connecting, QStringLiteral(":/images/account_blue.svg")},
        {States::Connected, QStringLiteral(":/images/account_gray.svg")},
    };
    return pictureFor(icons, state);
}

QPixmap StatusIcon::getDeviceVpnIcon(DeviceVpnStates state)
{
    static const QMap<DeviceVpnStates, QString> icons{
        {DeviceVpnStates::Unauthorized, QStringLiteral(":/images/laptop_gray.svg")},
        {DeviceVpnStates::Error, QStringLiteral(":/images/laptop_red.svg")},
        {DeviceVpnStates::Authorized, QStringLiteral(":/images/laptop_green.svg")},
        {DeviceVpnStates::Processing, QStringLiteral(":/images/laptop_blue.svg")},
    };
    return pictureFor(icons, state);
}
