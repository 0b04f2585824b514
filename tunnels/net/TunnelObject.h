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

// A JSON array of network texts as a route list, each read as QHostAddress::parseSubnet reads it
// ("10.98.0.0/16", "10.98.0.0/255.255.0.0", "10.96.1") and normalised to (network, prefix).
// Texts it refuses, texts with anything but digits, dots and slashes (white space, line feeds),
// IPv6 networks and networks inside blocks that no tunnel may carry are logged and skipped.
QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets);

// One network text as routeList reads it; a null address with -1 when it is skipped.
std::pair<QHostAddress, int> parseNetwork(QString const& text);

} // namespace tunnelobject
