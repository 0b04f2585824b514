#include "Routes.h"

#include "DefaultGateway.h"
#include "ProcessExecutor.h"
#include "Tunnel.h"

#include <QLoggingCategory>

#include <net/if.h>

Q_LOGGING_CATEGORY(kavroRoutes, "kavroRoutes", QtDebugMsg)

namespace {

constexpr char RouteProgram[] = "route";

QString addressText(unsigned int hostOrderAddress)
{
    return QHostAddress(static_cast<quint32>(hostOrderAddress)).toString();
}

// The UTM's lists reach command arguments: only IPv4 networks with a prefix of 0 to 32 pass.
bool isValidNetwork(std::pair<QHostAddress, int> const& route)
{
    return route.first.protocol() == QAbstractSocket::IPv4Protocol && route.second >= 0 && route.second <= 32;
}

QString networkText(std::pair<QHostAddress, int> const& route)
{
    return QStringLiteral("%1/%2").arg(route.first.toString()).arg(route.second);
}

} // namespace

Routes::Routes(Tunnel const& tunnel, unsigned int serverIPv4)
    : tunnel(tunnel)
    , serverAddress(serverIPv4)
{
    qCDebug(kavroRoutes) << __func__;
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

bool Routes::updateRouteToServer(bool add)
{
    qCDebug(kavroRoutes) << __func__ << add;
    if (add && !lookUpDefaultGateway())
        return false;
    if (gatewayAddress == 0)
        return false;
    QByteArray errorOutput;
    const int exitCode = ProcessExecutor::exec(
        RouteProgram,
        {QStringLiteral("-nq"), add ? QStringLiteral("add") : QStringLiteral("delete"), QStringLiteral("-host"),
         addressText(serverAddress), addressText(gatewayAddress)},
        nullptr, &errorOutput);
    if (exitCode == 0)
        return true;
    qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Can't add route to server: ")
                                            : QStringLiteral("Can't delete route to server: "))
            + QString::fromLocal8Bit(errorOutput).trimmed();
    return false;
}

bool Routes::setRoutes(RouteList const& routes)
{
    qCDebug(kavroRoutes) << __func__;
    RouteList toRemove;
    for (const auto& route : installed) {
        if (!routes.contains(route))
            toRemove.append(route);
    }
    RouteList toAdd;
    for (const auto& route : routes) {
        if (!installed.contains(route))
            toAdd.append(route);
    }
    return addAndRemoveRoutes(toAdd, toRemove);
}

bool Routes::runNetworkRoute(bool add, std::pair<QHostAddress, int> const& route, QString const& interfaceName)
{
    QByteArray errorOutput;
    bool succeeded = false;
    if (!isValidNetwork(route)) {
        errorOutput = "not an IPv4 network with a prefix length of 0 to 32";
    } else {
        succeeded = ProcessExecutor::exec(RouteProgram,
                                          {QStringLiteral("-nq"), add ? QStringLiteral("add") : QStringLiteral("delete"),
                                           QStringLiteral("-net"), networkText(route), QStringLiteral("-interface"),
                                           interfaceName},
                                          nullptr, &errorOutput)
            == 0;
    }
    const QString address = route.first.toString();
    if (!succeeded) {
        const QString error = QString::fromLocal8Bit(errorOutput).trimmed();
        qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Can't add route: ") : QStringLiteral("Can't delete route: ")) + error;
        qCWarning(kavroRoutes).noquote() << (add ? QStringLiteral("Unable to add route to %1/%2 via Kavro VPN")
                                                 : QStringLiteral("Unable to delete route to %1/%2 via Kavro VPN"))
                                                .arg(address)
                                                .arg(route.second);
        return false;
    }
    qCInfo(kavroRoutes).noquote() << (add ? QStringLiteral("Added route to %1/%2 via Kavro VPN")
                                          : QStringLiteral("The route to %1/%2 via Kavro VPN has been deleted"))
                                         .arg(address)
                                         .arg(route.second);
    return true;
}

bool Routes::addAndRemoveRoutes(RouteList const& toAdd, RouteList const& toRemove)
{
    qCDebug(kavroRoutes) << __func__;
    char name[IF_NAMESIZE] = {};
    const QString interfaceName = ::if_indextoname(tunnel.getInterfaceIndex(), name) ? QString::fromLocal8Bit(name)
                                                                                      : QString();
    // Every entry is tried, even after a failure; a failed deletion stays installed for the next try.
    bool allSucceeded = true;
    for (const auto& route : toRemove) {
        if (runNetworkRoute(false, route, interfaceName))
            installed.removeAll(route);
        else
            allSucceeded = false;
    }
    for (const auto& route : toAdd) {
        if (runNetworkRoute(true, route, interfaceName))
            installed.append(route);
        else
            allSucceeded = false;
    }
    return allSucceeded;
}
