// What both tunnels read from the UTM's tunnel object: the client's own address and the list of
// networks, which reach the host's interface and routing table.
#include "TunnelObject.h"

#include <QJsonArray>
#include <QTest>

class TunnelObjectTest : public QObject {
    Q_OBJECT

private slots:
    void clientAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("address"); // empty: refused
        QTest::newRow("host of a /24") << "10.99.0.2/24" << "10.99.0.2";
        QTest::newRow("without a prefix") << "10.99.0.2" << "10.99.0.2";
        QTest::newRow("loopback") << "127.0.0.1/8" << "";
        QTest::newRow("other loopback address") << "127.8.9.10/32" << "";
        QTest::newRow("broadcast") << "255.255.255.255" << "";
        QTest::newRow("broadcast with prefix") << "255.255.255.255/32" << "";
        QTest::newRow("multicast") << "224.0.0.1/32" << "";
        QTest::newRow("multicast, top") << "239.255.255.255/24" << "";
        QTest::newRow("unspecified") << "0.0.0.0/0" << "";
        QTest::newRow("IPv6") << "fd00::2/64" << "";
        QTest::newRow("out of range") << "10.99.0.300/24" << "";
    }

    void clientAddress()
    {
        QFETCH(QString, text);
        QFETCH(QString, address);
        const unsigned int expected = address.isEmpty() ? 0 : QHostAddress(address).toIPv4Address();
        QCOMPARE(tunnelobject::clientAddress(text), expected);
    }

    void routeList_data()
    {
        QTest::addColumn<QJsonArray>("nets");
        QTest::addColumn<QStringList>("routes");
        QTest::newRow("well formed, host bits cleared")
            << QJsonArray{"10.98.0.0/24", "10.6.7.8/16", "0.0.0.0/0", "192.0.2.1/32"}
            << QStringList{"10.98.0.0/24", "10.6.0.0/16", "0.0.0.0/0", "192.0.2.1/32"};
        QTest::newRow("a bare number is no network") << QJsonArray{"5", 5, "10.98.0.0/24"} << QStringList{"10.98.0.0/24"};
        QTest::newRow("short forms") << QJsonArray{"10.1/16", "10/8", "10.1.2/24", "10.1.2.3"} << QStringList{};
        QTest::newRow("other spellings")
            << QJsonArray{"0x0a.0.0.0/8", "010.0.0.0/8", "10.0.0.0/08", " 10.0.0.0/8", "10.0.0.0/8 ", "10.0.0.0 /8"}
            << QStringList{};
        QTest::newRow("out of range") << QJsonArray{"10.0.0.256/32", "10.0.0.0/33", "10.0.0.0/-1"} << QStringList{};
        QTest::newRow("not IPv4") << QJsonArray{"fd00::/64", "not-a-net", ""} << QStringList{};
    }

    void routeList()
    {
        QFETCH(QJsonArray, nets);
        QFETCH(QStringList, routes);
        QStringList parsed;
        for (const auto& [address, prefix] : tunnelobject::routeList(nets))
            parsed.append(address.toString() + "/" + QString::number(prefix));
        QCOMPARE(parsed, routes);
    }
};

QTEST_GUILESS_MAIN(TunnelObjectTest)
#include "test_tunnel_object.moc"
