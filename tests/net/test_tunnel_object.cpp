// What both tunnels read from the UTM's tunnel object: the client's own address and the list of
// networks, which reach the host's interface and routing table.
#include "TunnelObject.h"

#include <QJsonArray>
#include <QTest>

// Qt Test pairs each slot with the slot of the same name ending in _data and runs it once per row,
// so a new case is usually just a new row. In both tables an empty second column stands for a text
// that must be refused.
class TunnelObjectTest : public QObject {
    Q_OBJECT

private slots:
    void clientAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("address"); // empty: refused
        // The prefix length does not reach the result: with /24 or with none, the same bare
        // address comes back.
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

    // Each text as the tunnel reads it: what QHostAddress::parseSubnet makes of it, normalised,
    // unless it is unsafe to route or not plainly written.
    void parseNetwork_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("route"); // empty: skipped
        QTest::newRow("prefix form") << "10.98.0.0/24" << "10.98.0.0/24";
        QTest::newRow("host bits cleared") << "10.6.7.8/16" << "10.6.0.0/16";
        QTest::newRow("netmask form") << "10.98.0.0/255.255.0.0" << "10.98.0.0/16";
        QTest::newRow("netmask form, host bits") << "10.98.7.1/255.255.255.128" << "10.98.7.0/25";
        QTest::newRow("netmask that is not contiguous") << "10.98.0.0/255.0.255.0" << "";
        // Without a prefix length, each written octet counts for 8 bits: three parts give /24, two
        // /16, one /8, and a full address /32. The octets left out are filled with zeros.
        QTest::newRow("short form, three parts") << "10.96.1" << "10.96.1.0/24";
        QTest::newRow("short form, two parts") << "10.1" << "10.1.0.0/16";
        QTest::newRow("short form, trailing dot") << "10.96.1." << "10.96.1.0/24";
        QTest::newRow("short form with prefix") << "10.1/16" << "10.1.0.0/16";
        QTest::newRow("bare number") << "10" << "10.0.0.0/8";
        QTest::newRow("address alone is a host") << "192.0.2.1" << "192.0.2.1/32";
        QTest::newRow("default route") << "0.0.0.0/0" << "0.0.0.0/0";
        // Octal to some readers: "012" could be 10 or 12.
        QTest::newRow("leading zero in an octet") << "012.0.0.0/8" << "";
        QTest::newRow("leading zero in a later octet") << "10.00.0.0/16" << "";
        QTest::newRow("leading zero in the netmask") << "10.0.0.0/255.00.0.0" << "";
        // A leading zero is refused in an octet or a netmask but accepted here: 08 is read as
        // decimal 8.
        QTest::newRow("leading zero in the prefix length") << "10.0.0.0/08" << "10.0.0.0/8";
        QTest::newRow("hexadecimal") << "0x0a.0.0.0/8" << "";
        QTest::newRow("part out of range") << "10.0.0.256/32" << "";
        QTest::newRow("prefix out of range") << "10.0.0.0/33" << "";
        QTest::newRow("negative prefix") << "10.0.0.0/-1" << "";
        QTest::newRow("five parts") << "10.0.0.0.0/8" << "";
        QTest::newRow("IPv6") << "fd00::/64" << "";
        QTest::newRow("IPv4-mapped IPv6") << "::ffff:10.0.0.0/104" << "";
        QTest::newRow("garbage") << "not-a-net" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("trailing line feed") << "6.6.6.0/24\n" << "";
        QTest::newRow("line feed inside") << "6.6.6.0\n/24" << "";
        QTest::newRow("leading blank") << " 10.0.0.0/8" << "";
        QTest::newRow("trailing blank") << "10.0.0.0/8 " << "";
        QTest::newRow("blank before the prefix") << "10.0.0.0 /8" << "";
        QTest::newRow("plus sign") << "10.0.0.0/+8" << "";
        QTest::newRow("multicast") << "224.0.0.0/4" << "";
        QTest::newRow("multicast host") << "239.1.2.3" << "";
        QTest::newRow("reserved block") << "240.0.0.0/4" << "";
        QTest::newRow("inside the reserved block") << "250.1.0.0/16" << "";
        QTest::newRow("limited broadcast") << "255.255.255.255/32" << "";
        QTest::newRow("this network") << "0.0.0.0/8" << "";
        QTest::newRow("inside this network") << "0.1.2.0/24" << "";
        QTest::newRow("wider than the reserved blocks") << "128.0.0.0/1" << "128.0.0.0/1";
        QTest::newRow("just below multicast") << "223.255.255.0/24" << "223.255.255.0/24";
    }

    void parseNetwork()
    {
        QFETCH(QString, text);
        QFETCH(QString, route);
        const auto [address, prefix] = tunnelobject::parseNetwork(text);
        if (route.isEmpty()) {
            // A refusal has to show in both halves of the pair, a null address and a prefix of -1.
            // The message prints what came back instead.
            QVERIFY2(address.isNull() && prefix == -1, qPrintable(address.toString() + "/" + QString::number(prefix)));
            return;
        }
        QCOMPARE(address.toString() + "/" + QString::number(prefix), route);
    }

    // The list keeps the order of what passes and skips the rest; a number is read as its text.
    void routeList()
    {
        const QJsonArray nets{"10.98.0.0/255.255.0.0", 5, "6.6.6.0/24\n", "10.96.1", QJsonValue::Null, "012.0.0.0/8", "10.1.0.0/16"};
        QStringList parsed;
        for (const auto& [address, prefix] : tunnelobject::routeList(nets))
            parsed.append(address.toString() + "/" + QString::number(prefix));
        // The extra parentheses keep the commas inside the braces from being taken as further
        // arguments of the QCOMPARE macro.
        QCOMPARE(parsed, (QStringList{"10.98.0.0/16", "5.0.0.0/8", "10.96.1.0/24", "10.1.0.0/16"}));
    }
};

QTEST_GUILESS_MAIN(TunnelObjectTest)
#include "test_tunnel_object.moc"
