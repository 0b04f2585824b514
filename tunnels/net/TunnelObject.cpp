#include "TunnelObject.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

Q_LOGGING_CATEGORY(kavroTunnelObject, "kavroTunnelObject", QtDebugMsg)

namespace tunnelobject {

namespace {

constexpr quint32 BroadcastAddress = 0xffffffffu;

// QHostAddress alone would also take "5" (as 5.0.0.0/8), "10.1" or "0x0a.0.0.1".
bool isDottedQuadWithPrefix(QString const& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}"
        "/(3[0-2]|[12]?[0-9])$"));
    return form.match(text).hasMatch();
}

} // namespace

unsigned int clientAddress(QString const& text)
{
    QHostAddress const address(text.section(QLatin1Char('/'), 0, 0));
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    if (address.isLoopback() || address.isMulticast() || address.toIPv4Address() == BroadcastAddress) {
        qCWarning(kavroTunnelObject).noquote() << "Not an address for the tunnel: " + text;
        return 0;
    }
    return address.toIPv4Address();
}

std::pair<QHostAddress, int> parseNetwork(QString const& text)
{
    if (!isDottedQuadWithPrefix(text))
        return {QHostAddress(), -1};
    return QHostAddress::parseSubnet(text);
}

QList<std::pair<QHostAddress, int>> routeList(QJsonValue const& nets)
{
    QList<std::pair<QHostAddress, int>> routes;
    for (QString const& net : nets.toVariant().toStringList()) {
        const auto route = parseNetwork(net);
        if (route.second < 0) {
            qCWarning(kavroTunnelObject).noquote() << "Not a network of the form a.b.c.d/len, skipped: " + net;
            continue;
        }
        routes.append(route);
    }
    return routes;
}

} // namespace tunnelobject
