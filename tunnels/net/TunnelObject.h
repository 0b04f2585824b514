#pragma once

#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <utility>

// Reading the parts of a UTM's tunnel object that both tunnels share.
namespace tunnelobject {

// "a.b.c.d/len" names the client's own address; the prefix length is not used. The address part
// is read on its own: QHostAddress::parseSubnet would clear its host bits ("10.99.0.2/24" gives
// the network 10.99.0.0). 0 when it is not an IPv4 address.
unsigned int clientAddress(QString const& text);

// A JSON array of "a.b.c.d/len" texts as a route list. An entry that does not parse stays as a
// null address: its route is refused, and with it the tunnel.
QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets);

} // namespace tunnelobject
