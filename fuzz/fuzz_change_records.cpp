// libFuzzer target: a record of a network change as the service reads it back at start, perhaps
// damaged by a power loss. What it takes from a record must be what it could have written: a DNS
// change names a network service and lists each added server once as a text of its own, a host
// route holds two IPv4 addresses in their usual form (they reach the "route" command line), and
// what it took writes back to a record that reads the same.
#include "ChangeRecord.h"
#include "NetworkTexts.h"

#include <QHostAddress>

#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool usualIPv4(const QString& text)
{
    const QHostAddress address(text);
    return address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonObject record = ChangeRecord::fromText(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));

    if (const auto change = networktexts::dnsChangeFromRecord(record)) {
        require(!change->service.isEmpty());
        for (const QString& server : change->addedServers)
            require(!server.isEmpty() && !server.contains(QLatin1Char(',')));
        const auto again = networktexts::dnsChangeFromRecord(networktexts::dnsChangeRecord(*change));
        require(again && *again == *change);
    } else {
        require(record.value(QLatin1String("usedConnection")).toString().isEmpty());
    }

    if (const auto route = networktexts::hostRouteFromRecord(record)) {
        require(usualIPv4(route->server) && usualIPv4(route->gateway));
        const auto again = networktexts::hostRouteFromRecord(networktexts::hostRouteRecord(*route));
        require(again && *again == *route);
    }
    return 0;
}
