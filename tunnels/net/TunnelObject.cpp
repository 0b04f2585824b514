#include "TunnelObject.h"

#include "LogRedaction.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

Q_LOGGING_CATEGORY(kavroTunnelObject, "kavroTunnelObject", QtDebugMsg)

namespace tunnelobject {

namespace {

constexpr quint32 BroadcastAddress = 0xffffffffu;

// Blocks whose traffic never belongs in a tunnel: "this network", multicast and the reserved
// block with the limited broadcast. Only a route inside one is refused; a wider route (the
// default route) leaves them to their own, more specific routes. Loopback and the UTM's own
// address are the routing table's business (Routes).
const std::pair<QHostAddress, int> ReservedBlocks[] = {
    {QHostAddress(QStringLiteral("0.0.0.0")), 8},
    {QHostAddress(QStringLiteral("224.0.0.0")), 4},
    {QHostAddress(QStringLiteral("240.0.0.0")), 4},
};

// parseSubnet reads each number with QString::toUInt, which passes over white space around it
// ("10.0.0.0/24\n"); only digits, dots and the slash get that far.
bool hasNetworkAlphabet(QString const& text)
{
    static const QRegularExpression alphabet(QRegularExpression::anchoredPattern(QStringLiteral("[0-9./]+")));
    return alphabet.match(text).hasMatch();
}

// "012" is 12 to some readers and 10 (octal) to others: a network with such a number is
// ambiguous, and two spellings of one network must not reach the routing table as two.
bool hasLeadingZero(QString const& text)
{
    static const QRegularExpression leadingZero(QStringLiteral("(^|\\.)0[0-9]"));
    const QString address = text.section(QLatin1Char('/'), 0, 0);
    const QString mask = text.section(QLatin1Char('/'), 1);
    return leadingZero.match(address).hasMatch() || (mask.contains(QLatin1Char('.')) && leadingZero.match(mask).hasMatch());
}

bool isInReservedBlock(std::pair<QHostAddress, int> const& route)
{
    for (const auto& block : ReservedBlocks) {
        if (route.second >= block.second && route.first.isInSubnet(block))
            return true;
    }
    return false;
}

} // namespace

unsigned int clientAddress(QString const& text)
{
    QHostAddress const address(text.section(QLatin1Char('/'), 0, 0));
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    if (address.isLoopback() || address.isMulticast() || address.toIPv4Address() == BroadcastAddress) {
        qCWarning(kavroTunnelObject).noquote() << "Not an address for the tunnel: " + escapedPeerText(text);
        return 0;
    }
    return address.toIPv4Address();
}

std::pair<QHostAddress, int> parseNetwork(QString const& text)
{
    const std::pair<QHostAddress, int> refused{QHostAddress(), -1};
    if (!hasNetworkAlphabet(text) || hasLeadingZero(text))
        return refused;
    const std::pair<QHostAddress, int> route = QHostAddress::parseSubnet(text);
    if (route.first.protocol() != QAbstractSocket::IPv4Protocol || route.second < 0 || route.second > 32)
        return refused;
    if (isInReservedBlock(route))
        return refused;
    return route;
}

QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets)
{
    QList<std::pair<QHostAddress, int>> routes;
    for (QString const& net : nets.toVariant().toStringList()) {
        const auto route = parseNetwork(net);
        if (route.second < 0) {
            qCWarning(kavroTunnelObject).noquote() << "Not a network the tunnel may carry, skipped: "
                    + escapedPeerText(net);
            continue;
        }
        routes.append(route);
    }
    return routes;
}

} // namespace tunnelobject
