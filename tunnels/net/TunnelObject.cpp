#include "TunnelObject.h"

#include <QStringList>
#include <QVariant>

namespace tunnelobject {

unsigned int clientAddress(QString const& text)
{
    QHostAddress const address(text.section(QLatin1Char('/'), 0, 0));
    return address.protocol() == QAbstractSocket::IPv4Protocol ? address.toIPv4Address() : 0;
}

QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets)
{
    QList<std::pair<QHostAddress, int>> routes;
    for (QString const& net : nets.toVariant().toStringList())
        routes.append(QHostAddress::parseSubnet(net));
    return routes;
}

} // namespace tunnelobject
