#include "Routes.h"

#include "ChangeRecord.h"
#include "DefaultGateway.h"
#include "NetworkTexts.h"
#include "ProcessExecutor.h"
#include "RouteTable.h"
#include "Tunnel.h"

#include <QJsonObject>
#include <QLoggingCategory>

#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

Q_LOGGING_CATEGORY(kavroRoutes, "kavroRoutes", QtDebugMsg)

namespace {

constexpr char RouteProgram[] = "route";
constexpr char HostRouteRecord[] = "host-route";
constexpr char ServerKey[] = "server";
constexpr char GatewayKey[] = "gateway";

// Loopback's own route; a route at least as specific inside it would take loopback's traffic.
const std::pair<QHostAddress, int> LoopbackNetwork{QHostAddress(QStringLiteral("127.0.0.0")), 8};
constexpr int HostPrefix = 32;

QString addressText(unsigned int hostOrderAddress)
{
    return QHostAddress(static_cast<quint32>(hostOrderAddress)).toString();
}

// The UTM's lists reach command arguments: only IPv4 networks with a prefix of 0 to 32 pass.
bool isValidNetwork(std::pair<QHostAddress, int> const& route)
{
    return route.first.protocol() == QAbstractSocket::IPv4Protocol && route.second >= 0 && route.second <= 32;
}

// The network itself (host bits cleared, host byte order), as the kernel wants it.
std::uint32_t networkOf(std::pair<QHostAddress, int> const& route)
{
    const std::uint32_t address = route.first.toIPv4Address();
    return route.second == 0 ? 0 : address & ~((std::uint32_t(1) << (32 - route.second)) - 1);
}

QString networkText(std::pair<QHostAddress, int> const& route)
{
    return QStringLiteral("%1/%2").arg(route.first.toString()).arg(route.second);
}

int runHostRoute(bool add, QString const& server, QString const& gateway, QByteArray* errorOutput)
{
    return ProcessExecutor::exec(RouteProgram,
                                 {QStringLiteral("-nq"), add ? QStringLiteral("add") : QStringLiteral("delete"),
                                  QStringLiteral("-host"), server, gateway},
                                 nullptr, errorOutput);
}

void clearHostRouteRecord()
{
    QString error;
    if (!ChangeRecord(HostRouteRecord).clear(&error))
        qCWarning(kavroRoutes).noquote() << "Unable to clear the record of the route to the NGFW server: " + error;
}

} // namespace

Routes::Routes(Tunnel const& tunnel, unsigned int serverIPv4)
    : tunnel(tunnel)
    , serverAddress(serverIPv4)
{
    qCDebug(kavroRoutes) << __func__;
    removeLeftovers();
    if (updateRouteToServer(true)) {
        qCInfo(kavroRoutes).noquote() << QStringLiteral("Added route to the NGFW server %1 via default gateway %2")
                                             .arg(addressText(serverAddress), addressText(gatewayAddress));
        return;
    }
    gatewayAddress = 0;
    qCWarning(kavroRoutes).noquote() << QStringLiteral("Unable to add route to the NGFW server %1. Default gateway not found")
                                            .arg(addressText(serverAddress));
}

Routes::~Routes()
{
    qCDebug(kavroRoutes) << __func__;
    setRoutes({});
    if (gatewayAddress == 0)
        return;
    const QString deleted = QStringLiteral("The route to the NGFW server %1 via default gateway %2 has been deleted")
                                .arg(addressText(serverAddress), addressText(gatewayAddress));
    const QString notDeleted = QStringLiteral("Unable to delete route to the NGFW server %1 via default gateway %2")
                                   .arg(addressText(serverAddress), addressText(gatewayAddress));
    if (updateRouteToServer(false))
        qCInfo(kavroRoutes).noquote() << deleted;
    else
        qCWarning(kavroRoutes).noquote() << notDeleted;
}

bool Routes::lookUpDefaultGateway()
{
    gatewayAddress = 0;
    const platform::DefaultGateway found = platform::queryDefaultGateway();
    switch (found.result) {
    case platform::GatewayLookup::Found:
        gatewayAddress = found.address;
        return true;
    case platform::GatewayLookup::WriteFailed:
        qCWarning(kavroRoutes) << "Unable to write to PF_ROUTE socket";
        return false;
    case platform::GatewayLookup::ReadFailed:
        qCWarning(kavroRoutes) << "Unable to read from PF_ROUTE socket";
        return false;
    case platform::GatewayLookup::SocketFailed:
    case platform::GatewayLookup::NotFound:
        return false;
    }
    return false;
}

void Routes::removeLeftovers()
{
    const QJsonObject record = ChangeRecord(HostRouteRecord).read();
    if (record.value(QLatin1String(ServerKey)).toString().isEmpty() && record.value(QLatin1String(GatewayKey)).toString().isEmpty())
        return;
    // The record is ours, but it still reaches a command line: plain IPv4 addresses only.
    if (const std::optional<networktexts::HostRoute> route = networktexts::hostRouteFromRecord(record)) {
        QByteArray errorOutput;
        if (runHostRoute(false, route->server, route->gateway, &errorOutput) == 0)
            qCInfo(kavroRoutes).noquote() << QStringLiteral("The route to the NGFW server %1 via default gateway %2 left by an earlier run has been deleted")
                                                 .arg(route->server, route->gateway);
        else
            qCWarning(kavroRoutes).noquote() << "Can't delete route to server: " + QString::fromLocal8Bit(errorOutput).trimmed();
    }
    // Not tried again: a route that is gone now, or was never added, must not be deleted later.
    clearHostRouteRecord();
}

void Routes::recordRouteToServer()
{
    QString error;
    if (ChangeRecord(HostRouteRecord).write(networktexts::hostRouteRecord({addressText(serverAddress), addressText(gatewayAddress)}), &error))
        return;
    qCCritical(kavroRoutes).noquote() << "Unable to record the route to the NGFW server: " + error;
    throw std::runtime_error("Can't record the route to the NGFW server");
}

bool Routes::updateRouteToServer(bool add)
{
    qCDebug(kavroRoutes) << __func__ << add;
    if (add && !lookUpDefaultGateway())
        return false;
    if (gatewayAddress == 0)
        return false;
    // Recorded before it is added, so that no interruption leaves an unrecorded route.
    if (add)
        recordRouteToServer();
    QByteArray errorOutput;
    const int exitCode = runHostRoute(add, addressText(serverAddress), addressText(gatewayAddress), &errorOutput);
    // A refused addition was not ours (an equal route existed already); a deletion is not retried.
    if (exitCode != 0 || !add)
        clearHostRouteRecord();
    if (exitCode == 0)
        return true;
    qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Can't add route to server: ")
                                            : QStringLiteral("Can't delete route to server: "))
            + QString::fromLocal8Bit(errorOutput).trimmed();
    return false;
}

bool Routes::isAdmissible(std::pair<QHostAddress, int> const& route) const
{
    if (!isValidNetwork(route))
        return true; // refused later by its command, as before
    if (route.second >= LoopbackNetwork.second && route.first.isInSubnet(LoopbackNetwork))
        return false;
    // With the host route in place only the server's own /32 competes with it; without one every
    // route that holds the server would send the tunnel's own packets into the tunnel.
    const bool holdsServer = QHostAddress(static_cast<quint32>(serverAddress)).isInSubnet(route);
    return !holdsServer || (gatewayAddress != 0 && route.second < HostPrefix);
}

bool Routes::setRoutes(RouteList const& routes)
{
    qCDebug(kavroRoutes) << __func__;
    RouteList admitted;
    for (const auto& listed : routes) {
        // One network may be listed twice, or with host bits (two spellings of one network):
        // the kernel holds it once, and a second addition would fail the whole list.
        const auto route = isValidNetwork(listed) ? std::pair{QHostAddress(networkOf(listed)), listed.second} : listed;
        if (admitted.contains(route))
            qCInfo(kavroRoutes).noquote() << QStringLiteral("The network %1 is listed more than once; applied once")
                                                 .arg(networkText(route));
        else if (isAdmissible(route))
            admitted.append(route);
        else
            qCWarning(kavroRoutes).noquote() << QStringLiteral("The route to %1 would carry the traffic of loopback or of the NGFW server %2; skipped")
                                                    .arg(networkText(route), addressText(serverAddress));
    }
    RouteList toRemove;
    for (const auto& route : installed) {
        if (!admitted.contains(route))
            toRemove.append(route);
    }
    RouteList toAdd;
    for (const auto& route : admitted) {
        if (!installed.contains(route))
            toAdd.append(route);
    }
    return addAndRemoveRoutes(toAdd, toRemove);
}

void Routes::logNetworkRoute(bool add, std::pair<QHostAddress, int> const& route, QString const& error)
{
    const QString address = route.first.toString();
    if (!error.isNull()) {
        qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Can't add route: ") : QStringLiteral("Can't delete route: ")) + error;
        qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Unable to add route to %1/%2 via Kavro VPN")
                                                 : QStringLiteral("Unable to delete route to %1/%2 via Kavro VPN"))
                                                .arg(address)
                                                .arg(route.second);
        return;
    }
    qCInfo(kavroRoutes).noquote() << (add ? QStringLiteral("Added route to %1/%2 via Kavro VPN")
                                          : QStringLiteral("The route to %1/%2 via Kavro VPN has been deleted"))
                                         .arg(address)
                                         .arg(route.second);
}

bool Routes::addAndRemoveRoutes(RouteList const& toAdd, RouteList const& toRemove)
{
    qCDebug(kavroRoutes) << __func__;
    const unsigned int interfaceIndex = tunnel.getInterfaceIndex();
    char name[IF_NAMESIZE] = {};
    const bool deviceExists = ::if_indextoname(interfaceIndex, name) != nullptr;

    // Each network is the request "route -nq add|delete -net A/P -interface IF" makes, sent in
    // one batch here: a program per route stalled the service for seconds on long lists.
    // Removals come first; every entry is tried, even after a failure.
    struct Entry {
        bool add;
        std::pair<QHostAddress, int> route;
        QString error; // null: sent in the batch
    };
    std::vector<Entry> entries;
    std::vector<platform::RouteChange> changes;
    auto plan = [&](bool add, std::pair<QHostAddress, int> const& route) {
        Entry entry{add, route, QString()};
        if (!isValidNetwork(route))
            entry.error = QStringLiteral("not an IPv4 network with a prefix length of 0 to 32");
        else if (!deviceExists)
            entry.error = QStringLiteral("Cannot find the tunnel's device (index %1)").arg(interfaceIndex);
        else
            changes.push_back({add, networkOf(route), route.second, 0, interfaceIndex, 0});
        entries.push_back(entry);
    };
    for (const auto& route : toRemove)
        plan(false, route);
    for (const auto& route : toAdd)
        plan(true, route);
    platform::applyRouteChanges(changes);

    bool allSucceeded = true;
    std::size_t sent = 0;
    for (Entry& entry : entries) {
        if (entry.error.isNull()) {
            const int error = changes[sent++].error;
            if (error != 0)
                entry.error = QStringLiteral("RTNETLINK answers: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
        }
        logNetworkRoute(entry.add, entry.route, entry.error);
        if (!entry.error.isNull()) {
            allSucceeded = false; // a failed deletion stays installed for the next try
        } else if (entry.add) {
            installed.append(entry.route);
        } else {
            installed.removeAll(entry.route);
        }
    }
    return allSucceeded;
}
