#include "LogCapture.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "Routes.h"
#include "Tunnel.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>

#include <net/if.h>

using RouteList = Routes::RouteList;
Q_DECLARE_METATYPE(RouteList)

namespace {

constexpr unsigned int ClientAddress = 0x0A630002;   // 10.99.0.2
constexpr unsigned int ServerAddress = 0xCB00710A;   // 203.0.113.10, beyond the UTM side's gateway
constexpr char Server[] = "203.0.113.10";

std::pair<QHostAddress, int> net(const char* address, int prefix)
{
    return {QHostAddress(QString::fromLatin1(address)), prefix};
}

QString interfaceName(const Tunnel& tunnel)
{
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(tunnel.getInterfaceIndex(), name) ? QString::fromLatin1(name) : QString();
}

QString ip(const QStringList& arguments)
{
    QByteArray output;
    if (!lab::run(QStringLiteral("ip"), arguments, &output))
        qWarning() << "ip" << arguments << output;
    return QString::fromLocal8Bit(output).trimmed();
}

// The kernel's IPv4 routes through a device, as "network/prefix" texts in the kernel's order.
QStringList routesVia(const QString& device)
{
    QStringList networks;
    for (const QString& line : ip({"-4", "route", "show", "dev", device}).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString network = line.section(QLatin1Char(' '), 0, 0);
        networks.append(network.contains(QLatin1Char('/')) ? network : network + "/32");
    }
    networks.sort();
    return networks;
}

QString hostRouteToServer()
{
    return ip({"-4", "route", "show", QString::fromLatin1(Server) + "/32"});
}

QString gateway()
{
    return QString::fromLatin1(lab::NetnsPair::UtmAddress);
}

} // namespace

class RoutesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root to build network namespaces");
    }

    void hostRouteToServerFollowsTheDefaultGateway()
    {
        Tunnel tunnel(ClientAddress);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes(tunnel, ServerAddress);
            QVERIFY2(hostRouteToServer().contains("via " + gateway()), qPrintable(hostRouteToServer()));
        }
        QCOMPARE(hostRouteToServer(), QString());
        QCOMPARE(log.significant(),
                 QStringList({"info: Added route to the NGFW server 203.0.113.10 via default gateway " + gateway(),
                              "info: The route to the NGFW server 203.0.113.10 via default gateway " + gateway()
                                  + " has been deleted"}));
    }

    void noHostRouteWithoutAGateway_data()
    {
        QTest::addColumn<QStringList>("defaultRoute");
        QTest::newRow("no default route") << QStringList();
        QTest::newRow("default route without a gateway")
            << QStringList({"-4", "route", "add", "default", "dev", lab::NetnsPair::current().agentInterface});
    }

    void noHostRouteWithoutAGateway()
    {
        QFETCH(QStringList, defaultRoute);
        ip({"-4", "route", "del", "default"});
        const auto restore = qScopeGuard([] {
            lab::run(QStringLiteral("ip"), {"-4", "route", "del", "default"});
            ip({"-4", "route", "add", "default", "via", gateway()});
        });
        if (!defaultRoute.isEmpty())
            ip(defaultRoute);

        Tunnel tunnel(ClientAddress);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes(tunnel, ServerAddress);
            QCOMPARE(hostRouteToServer(), QString());
        }
        QCOMPARE(log.significant(),
                 QStringList({"warning: Unable to add route to the NGFW server 203.0.113.10. Default gateway not found"}));
    }

    void setRoutesChangesOnlyTheDifference()
    {
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes(tunnel, ServerAddress);
            log.clear();

            QVERIFY(routes.setRoutes({net("10.1.0.0", 16), net("10.3.0.0", 24), net("10.1.0.0", 24)}));
            QCOMPARE(routesVia(device), QStringList({"10.1.0.0/16", "10.1.0.0/24", "10.3.0.0/24"}));

            log.clear();
            QVERIFY(routes.setRoutes({net("10.1.0.0", 16), net("10.2.0.0", 16), net("10.1.0.0", 24)}));
            QCOMPARE(log.significant(), QStringList({"info: The route to 10.3.0.0/24 via Kavro VPN has been deleted",
                                                     "info: Added route to 10.2.0.0/16 via Kavro VPN"}));
            QCOMPARE(routesVia(device), QStringList({"10.1.0.0/16", "10.1.0.0/24", "10.2.0.0/16"}));

            log.clear();
            QVERIFY(routes.setRoutes({net("10.2.0.0", 16), net("10.1.0.0", 24), net("10.1.0.0", 16)}));
            QCOMPARE(log.significant(), QStringList());
            log.clear();
        }
        QCOMPARE(routesVia(device), QStringList());
        QCOMPARE(log.significant(),
                 QStringList({"info: The route to 10.1.0.0/16 via Kavro VPN has been deleted",
                              "info: The route to 10.1.0.0/24 via Kavro VPN has been deleted",
                              "info: The route to 10.2.0.0/16 via Kavro VPN has been deleted",
                              "info: The route to the NGFW server 203.0.113.10 via default gateway " + gateway()
                                  + " has been deleted"}));
    }

    void hostBitsAreMaskedAway()
    {
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        {
            Routes routes(tunnel, ServerAddress);
            QVERIFY(routes.setRoutes({net("10.6.7.8", 16)}));
            QCOMPARE(routesVia(device), QStringList({"10.6.0.0/16"}));
        }
        QCOMPARE(routesVia(device), QStringList());
    }

    void refusedRoutesAreNotRecorded_data()
    {
        QTest::addColumn<RouteList>("routes");
        QTest::addColumn<QString>("refused");
        QTest::newRow("exists already") << RouteList{net("10.4.0.0", 16)} << "10.4.0.0/16";
        QTest::newRow("IPv6 network") << RouteList{net("fd00::", 64)} << "fd00::/64";
        QTest::newRow("prefix above 32") << RouteList{net("10.4.0.0", 33)} << "10.4.0.0/33";
        QTest::newRow("negative prefix") << RouteList{net("10.4.0.0", -1)} << "10.4.0.0/-1";
    }

    void refusedRoutesAreNotRecorded()
    {
        QFETCH(RouteList, routes);
        QFETCH(QString, refused);
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        ip({"-4", "route", "add", "10.4.0.0/16", "dev", device});
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes_(tunnel, ServerAddress);
            log.clear();
            QVERIFY(!routes_.setRoutes(routes));
            const QStringList lines = log.significant();
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("warning: Can't add route: "), qPrintable(lines[0]));
            QCOMPARE(lines[1], "warning: Unable to add route to " + refused + " via Kavro VPN");
        }
        // Not recorded, so not deleted: the route someone else made is still there.
        QCOMPARE(routesVia(device), QStringList({"10.4.0.0/16"}));
    }

    void failedDeletionIsTriedAgain()
    {
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        Routes routes(tunnel, ServerAddress);
        QVERIFY(routes.setRoutes({net("10.5.0.0", 16)}));
        ip({"-4", "route", "del", "10.5.0.0/16", "dev", device});

        log.clear();
        QVERIFY(!routes.setRoutes({}));
        QCOMPARE(log.messages(QtWarningMsg).last(), QString("Unable to delete route to 10.5.0.0/16 via Kavro VPN"));

        ip({"-4", "route", "add", "10.5.0.0/16", "dev", device});
        log.clear();
        QVERIFY(routes.setRoutes({}));
        QCOMPARE(log.significant(), QStringList({"info: The route to 10.5.0.0/16 via Kavro VPN has been deleted"}));
        QCOMPARE(routesVia(device), QStringList());
    }
};

int main(int argc, char** argv)
{
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        RoutesTest test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_routes.moc"
