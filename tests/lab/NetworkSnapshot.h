#pragma once

#include <QString>
#include <QStringList>

namespace lab {

// What a tunnel changes in the network namespace the test runs in: the interface names, the main
// IPv4 routing table and /etc/resolv.conf. Equal before a tunnel and after it is gone.
struct NetworkSnapshot {
    QStringList links;
    QString routes;
    QString resolvConf;

    static NetworkSnapshot take();
    bool operator==(NetworkSnapshot const&) const = default;
};

// For QCOMPARE's failure message.
char* toString(NetworkSnapshot const& snapshot);

// The text of /etc/resolv.conf, empty when it cannot be read.
QString resolvConf();

// The first "nameserver" of /etc/resolv.conf, empty when there is none.
QString firstNameserver();

// The tun device ("utunN") that carries the IPv4 address, empty when none does.
QString utunWithAddress(QString const& address);

// The IPv4 routes through the device, as "ip -4 route show dev" lists them.
QString routesOf(QString const& device);

} // namespace lab
