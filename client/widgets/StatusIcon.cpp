/*
 * Turns an authorization or device state into a pixmap. Both public methods keep their own map
 * from state to picture resource, built on the first call, and pass it to one shared template that
 * looks the state up and draws. Several states may share a picture, so the pixmap does not
 * identify the state.
 */
#include "StatusIcon.h"

#include <QIcon>
#include <QImageReader>
#include <QMap>
#include <QString>

namespace {

template <typename State>
QPixmap pictureFor(const QMap<State, QString> &icons, State state, qreal devicePixelRatio)
{
    const auto found = icons.constFind(state);
    if (found == icons.cend())
        return QPixmap();
    // The size is in device-independent pixels: a 24x24 picture at ratio 2 comes out as 48x48
    // pixels and still occupies 24x24 in a layout.
    const QSize size = QImageReader(found.value()).size();
    // With no size to scale from, the picture is loaded as it is and the ratio is not applied.
    if (!size.isValid())
        return QPixmap(found.value());
    return QIcon(found.value()).pixmap(size, devicePixelRatio);
}

} // namespace

QPixmap StatusIcon::getAuthorizationIcon(States state, qreal devicePixelRatio)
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
    return pictureFor(icons, state, devicePixelRatio);
}

QPixmap StatusIcon::getDeviceVpnIcon(DeviceVpnStates state, qreal devicePixelRatio)
{
    static const QMap<DeviceVpnStates, QString> icons{
        {DeviceVpnStates::Unauthorized, QStringLiteral(":/images/laptop_gray.svg")},
        {DeviceVpnStates::Error, QStringLiteral(":/images/laptop_red.svg")},
        {DeviceVpnStates::Authorized, QStringLiteral(":/images/laptop_green.svg")},
        {DeviceVpnStates::Processing, QStringLiteral(":/images/laptop_blue.svg")},
    };
    return pictureFor(icons, state, devicePixelRatio);
}
