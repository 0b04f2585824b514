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
// the network 10.99.0.0). 0 when it is not an IPv4 address the host could give its tunnel:
// unspecified, loopback, multicast and broadcast addresses are refused.
unsigned int clientAddress(QString const& text);

// A JSON array of "a.b.c.d/len" texts as a route list. Only that form passes (four decimal
// parts of 0 to 255, a prefix length of 0 to 32); anything else is logged and skipped.
QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets);

// One "a.b.c.d/len" text as a network; a null address with -1 when it is not of that form.
std::pair<QHostAddress, int> parseNetwork(QString const& text);

} // namespace tunnelobject
