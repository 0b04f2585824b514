#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The texts the tunnels' network changes are read from: the records of a change read back at
// start (perhaps damaged by a power loss) and the output of the stand-in tools.
namespace networktexts {

// The DNS change of a tunnel: the network service changed and the servers the change added.
struct DnsChange {
    QString service;
    QStringList addedServers;
    bool operator==(DnsChange const&) const = default;
};
QJsonObject dnsChangeRecord(DnsChange const& change);
// Nothing when the record names no network service: none was recorded, or the record is damaged.
std::optional<DnsChange> dnsChangeFromRecord(QJsonObject const& record);

// The host route to the UTM through the default gateway, as IPv4 addresses in their usual form.
struct HostRoute {
    QString server;
    QString gateway;
    bool operator==(HostRoute const&) const = default;
};
QJsonObject hostRouteRecord(HostRoute const& route);
// Nothing when the record does not hold two IPv4 addresses.
std::optional<HostRoute> hostRouteFromRecord(QJsonObject const& record);

// "ifconfig IF": whether its "status:" line says "active".
bool reportsActiveStatus(QByteArray const& ifconfigOutput);
// "networksetup -getdnsservers SERVICE": the addresses it lists (its sentence for none lists none).
QStringList listedNameServers(QByteArray const& networksetupOutput);
// The "nameserver ADDRESS" lines of a resolver file.
QStringList resolverNameServers(QByteArray const& resolverFile);

} // namespace networktexts
