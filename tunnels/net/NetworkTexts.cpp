/*
 * Turns change records into JSON and back, and picks status and addresses out of command output
 * and resolver text, without running or opening anything itself. Writer and reader of a record
 * share the key constants, so changing a key makes records already on disk unreadable. Unusable
 * input raises no error: the record readers return nothing and the list readers skip the line.
 */
#include "NetworkTexts.h"

#include <QHostAddress>

namespace networktexts {

namespace {

const QString UsedConnectionKey = QStringLiteral("usedConnection");
const QString AddedDnsServerKey = QStringLiteral("addedDnsServer");
const QString ServerKey = QStringLiteral("server");
const QString GatewayKey = QStringLiteral("gateway");

QStringList nonEmptyLines(QByteArray const& output)
{
    return QString::fromLocal8Bit(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The address in its usual form; nothing when the text is not one of the given protocol.
std::optional<QString> ipv4Address(QString const& text)
{
    QHostAddress address;
    // setAddress accepts IPv6 as well, hence the protocol check.
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return address.toString();
}

} // namespace

QJsonObject dnsChangeRecord(DnsChange const& change)
{
    return {{UsedConnectionKey, change.service}, {AddedDnsServerKey, change.addedServers.join(QLatin1Char(','))}};
}

std::optional<DnsChange> dnsChangeFromRecord(QJsonObject const& record)
{
    DnsChange change{record.value(UsedConnectionKey).toString(),
                     record.value(AddedDnsServerKey).toString().split(QLatin1Char(','), Qt::SkipEmptyParts)};
    // A missing or non-string value reads as empty. Only the service is required; a record without
    // servers still counts as a change.
    if (change.service.isEmpty())
        return std::nullopt;
    return change;
}

QJsonObject hostRouteRecord(HostRoute const& route)
{
    return {{ServerKey, route.server}, {GatewayKey, route.gateway}};
}

std::optional<HostRoute> hostRouteFromRecord(QJsonObject const& record)
{
    const std::optional<QString> server = ipv4Address(record.value(ServerKey).toString());
    const std::optional<QString> gateway = ipv4Address(record.value(GatewayKey).toString());
    // Half a route is useless for a deletion, so one bad address rejects the record.
    if (!server || !gateway)
        return std::nullopt;
    return HostRoute{*server, *gateway};
}

bool reportsActiveStatus(QByteArray const& ifconfigOutput)
{
    for (const QString& line : nonEmptyLines(ifconfigOutput)) {
        const QStringList parts = line.split(QLatin1Char(':'));
        // "status: active" splits into two parts, while a line with more colons, such as a
        // hardware address, is passed over. The first status line decides; "inactive" gives false
        // because the whole word is compared.
        if (parts.size() == 2 && parts[0].trimmed() == QLatin1String("status"))
            return parts[1].trimmed() == QLatin1String("active");
    }
    return false;
}

QStringList listedNameServers(QByteArray const& networksetupOutput)
{
    QStringList servers;
    for (const QString& line : nonEmptyLines(networksetupOutput)) {
        QHostAddress address;
        // Lines that don't parse as an address, such as a sentence, are dropped here.
        if (address.setAddress(line))
            servers.append(address.toString());
    }
    return servers;
}

QStringList resolverNameServers(QByteArray const& resolverFile)
{
    QStringList servers;
    for (const QString& line : nonEmptyLines(resolverFile)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        QHostAddress address;
        if (parts.size() == 2 && parts[0] == QLatin1String("nameserver") && address.setAddress(parts[1]))
            servers.append(address.toString());
    }
    return servers;
}

} // namespace networktexts
