/*
 * Checks how Routes puts IPv4 routes into the kernel and takes them back, by comparing three views
 * of the same act: what the ip command lists, what ChangeRecord holds and what the log says. A
 * test builds a Tunnel, then a Routes on it, usually in an inner scope, so that the effects of the
 * Routes destructor can be read while the tunnel's device still exists. The tests share the
 * namespace's routing table, so one that changes the default route or adds a route outside the
 * tunnel undoes it through a scope guard. The main function runs the whole suite inside a callback
 * of the lab helper.
 */
#include "ChangeRecord.h"
#include "LogCapture.h"
#include "NetnsPair.h"
#include "ReadOnlyFolder.h"
#include "Prerequisite.h"
#include "Routes.h"
#include "Tunnel.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <net/if.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

using RouteList = Routes::RouteList;
// Lets a route list travel as a QVariant through the data tables, where addColumn and QFETCH carry
// it from row to test.
Q_DECLARE_METATYPE(RouteList)

namespace {

constexpr unsigned int ClientAddress = 0x0A630002;   // 10.99.0.2
constexpr unsigned int ServerAddress = 0xCB00710A;   // 203.0.113.10, beyond the UTM side's gateway
// The same address as ServerAddress in text: 0xCB is 203, 0x00 is 0, 0x71 is 113 and 0x0A is 10.
// The two must change together, since Routes gets the number while the ip commands and expected
// logs use the text.
constexpr char Server[] = "203.0.113.10";

// The prefix is passed on unchecked, which lets the refusal rows ask for 33 or -1.
std::pair<QHostAddress, int> net(const char* address, int prefix)
{
    return {QHostAddress(QString::fromLatin1(address)), prefix};
}

QString interfaceName(const Tunnel& tunnel)
{
    // if_indextoname returns null for an index without an interface, which gives an empty name
    // here.
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(tunnel.getInterfaceIndex(), name) ? QString::fromLatin1(name) : QString();
}

// A failing command is logged as a warning and does not stop the test; the caller gets whatever
// was printed, so the checks that follow have to notice.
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
    // A bare prefix selects exact matches, so the default route is not listed and an empty answer
    // means that there is no host route.
    return ip({"-4", "route", "show", QString::fromLatin1(Server) + "/32"});
}

QString gateway()
{
    return QString::fromLatin1(lab::NetnsPair::UtmAddress);
}

QJsonObject hostRouteRecord()
{
    return ChangeRecord(QStringLiteral("host-route")).read();
}

QJsonObject recordOfServerRoute()
{
    // Both keys and both values must match, since the tests compare whole objects.
    return {{"server", QString::fromLatin1(Server)}, {"gateway", gateway()}};
}

// A process that builds a tunnel with its routes and is killed with them in place.
bool killedWithRoutesInPlace()
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Neither object is owned by a scope, and SIGKILL lets no destructor run, so the host
        // route and its record stay behind for the parent to find.
        auto* tunnel = new Tunnel(ClientAddress);
        new Routes(*tunnel, ServerAddress);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    // A failed fork gives -1 and stops at the first condition. A child that reaches _exit, or ends
    // in another way than by SIGKILL, also counts as failure, because its routes may not have been
    // left in place.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

} // namespace

// Routes is declared after the Tunnel it refers to, so it is destroyed first and can still delete
// its routes through a living device.
class RoutesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt Test runs this slot before the tests; an empty agent name means that no namespace
        // pair is in use.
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
        // The comparison is exact: one line for the addition and one for the deletion, with
        // nothing else significant between them.
        QCOMPARE(log.significant(),
                 QStringList({"info: Added route to the NGFW server 203.0.113.10 via default gateway " + gateway(),
                              "info: The route to the NGFW server 203.0.113.10 via default gateway " + gateway()
                                  + " has been deleted"}));
    }

    void hostRouteIsRecordedWhileItExists()
    {
        Tunnel tunnel(ClientAddress);
        {
            Routes routes(tunnel, ServerAddress);
            QCOMPARE(hostRouteRecord(), recordOfServerRoute());
        }
        QCOMPARE(hostRouteRecord(), QJsonObject());
        // The file itself must go, since an empty object alone could also be read from an empty
        // record.
        QVERIFY(!QFile::exists(ChangeRecord(QStringLiteral("host-route")).path()));
    }

    // The tunnel's device and its networks die with the process; the host route does not.
    void hostRouteOfAKilledProcessIsTakenBack_data()
    {
        QTest::addColumn<bool>("atStartUp");
        QTest::newRow("at the next start") << true;
        QTest::newRow("by the next tunnel, which then owns it") << false;
    }

    void hostRouteOfAKilledProcessIsTakenBack()
    {
        QFETCH(bool, atStartUp);
        QVERIFY(killedWithRoutesInPlace());
        QVERIFY2(hostRouteToServer().contains("via " + gateway()), qPrintable(hostRouteToServer()));
        // Route and record both outlived the child; the record is what tells a later process that
        // this route was its predecessor's.
        QCOMPARE(hostRouteRecord(), recordOfServerRoute());

        if (atStartUp) {
            Routes::removeLeftovers();
        } else {
            // The constructor meets a route that already exists but is recorded, so it takes it
            // over instead of treating it as someone else's. Leaving this scope then removes both
            // route and record, and the checks below hold for either row.
            Tunnel tunnel(ClientAddress);
            Routes routes(tunnel, ServerAddress);
            QVERIFY(hostRouteToServer().contains("via " + gateway()));
            QCOMPARE(hostRouteRecord(), recordOfServerRoute());
        }
        QCOMPARE(hostRouteToServer(), QString());
        QCOMPARE(hostRouteRecord(), QJsonObject());
    }

    void hostRouteMadeByOthersIsLeftAlone()
    {
        // This is the very route that Routes would add, same destination and same gateway, so the
        // missing record is what sets it apart.
        ip({"-4", "route", "add", QString::fromLatin1(Server) + "/32", "via", gateway()});
        // Removes the route also when a check below returns early; otherwise later tests would
        // find a host route they did not expect.
        const auto remove = qScopeGuard([] { ip({"-4", "route", "del", QString::fromLatin1(Server) + "/32"}); });
        Tunnel tunnel(ClientAddress);
        {
            Routes routes(tunnel, ServerAddress);
            QCOMPARE(hostRouteRecord(), QJsonObject());
        }
        // With no record there is nothing to take back, so the clean-up must leave the route
        // standing.
        Routes::removeLeftovers();
        QVERIFY(hostRouteToServer().contains("via " + gateway()));
    }

    void unrecordableHostRouteIsNotAdded()
    {
        lab::ReadOnlyFolder readOnly(ChangeRecord::folder());
        // Without the mount the record could be written and the test would prove nothing.
        QVERIFY2(readOnly.isMounted(), qPrintable(readOnly.error()));
        Tunnel tunnel(ClientAddress);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        try {
            Routes routes(tunnel, ServerAddress);
            // Reached when the constructor did not throw.
            QFAIL("a host route was made that could not be recorded");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("Can't record the route to the NGFW server"));
        }
        // No route may remain without a record, because after a kill nothing would lead to its
        // removal.
        QCOMPARE(hostRouteToServer(), QString());
        QCOMPARE(log.messages(QtCriticalMsg).size(), 1);
        QVERIFY(log.messages(QtCriticalMsg).first().startsWith("Unable to record the route to the NGFW server: "));
    }

    // Loopback's own route is 127.0.0.0/8 and the server's the host route: a route through the
    // tunnel that is at least as specific would take their traffic. Without a host route every
    // route that holds the server would.
    void routesThatWouldCarryLoopbackOrTheServerAreSkipped_data()
    {
        QTest::addColumn<bool>("withGateway");
        QTest::addColumn<RouteList>("routes");
        QTest::addColumn<QStringList>("installed");
        QTest::newRow("loopback network") << true << RouteList{net("127.0.0.0", 8), net("10.1.0.0", 16)}
                                          << QStringList{"10.1.0.0/16"};
        QTest::newRow("inside loopback") << true << RouteList{net("127.0.0.1", 32), net("127.1.0.0", 16)}
                                         << QStringList();
        QTest::newRow("the server itself") << true << RouteList{net(Server, 32), net("10.1.0.0", 16)}
                                           << QStringList{"10.1.0.0/16"};
        // Longest prefix wins: /1 is shorter than loopback's /8, and /24 is shorter than the
        // server's /32, so these routes cannot take that traffic and all three are installed.
        QTest::newRow("wider than loopback and the host route")
            << true << RouteList{net("0.0.0.0", 1), net("128.0.0.0", 1), net("203.0.113.0", 24)}
            << QStringList{"0.0.0.0/1", "128.0.0.0/1", "203.0.113.0/24"};
        QTest::newRow("holding the server without a host route")
            << false << RouteList{net("203.0.113.0", 24), net("128.0.0.0", 1), net("10.1.0.0", 16)}
            << QStringList{"10.1.0.0/16"};
    }

    void routesThatWouldCarryLoopbackOrTheServerAreSkipped()
    {
        QFETCH(bool, withGateway);
        QFETCH(RouteList, routes);
        QFETCH(QStringList, installed);
        // Without a default gateway Routes makes no host route, which is the case the last row
        // needs.
        if (!withGateway)
            ip({"-4", "route", "del", "default"});
        const auto restore = qScopeGuard([withGateway] {
            if (!withGateway)
                ip({"-4", "route", "add", "default", "via", gateway()});
        });
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        Routes routes_(tunnel, ServerAddress);
        // Skipping a route is not a failure: setRoutes still returns true.
        QVERIFY(routes_.setRoutes(routes));
        QCOMPARE(routesVia(device), installed);
        // One warning for each skipped route: the last row lists three and installs one, so two
        // are expected.
        QCOMPARE(log.messages(QtWarningMsg).filter(" would carry the traffic of loopback or of the NGFW server ").size(),
                 routes.size() - installed.size());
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
            // Calls lab::run directly, because in the row without a default route this deletion
            // fails and ip() would log a warning for it.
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
        // The single warning also shows that the destructor reported no deletion of a route that
        // was never added.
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
            // The two routes in both lists cause no log line, and the deletion comes before the
            // addition.
            QCOMPARE(log.significant(), QStringList({"info: The route to 10.3.0.0/24 via Kavro VPN has been deleted",
                                                     "info: Added route to 10.2.0.0/16 via Kavro VPN"}));
            QCOMPARE(routesVia(device), QStringList({"10.1.0.0/16", "10.1.0.0/24", "10.2.0.0/16"}));

            log.clear();
            // The same three routes in another order are no difference, so nothing is logged.
            QVERIFY(routes.setRoutes({net("10.2.0.0", 16), net("10.1.0.0", 24), net("10.1.0.0", 16)}));
            QCOMPARE(log.significant(), QStringList());
            log.clear();
        }
        QCOMPARE(routesVia(device), QStringList());
        // On destruction the tunnel's routes go first and the host route last.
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

    // The UTM's list may name one network twice or in two spellings; the kernel holds it once,
    // so a second addition would fail the whole list.
    void repeatedNetworksAreAppliedOnce_data()
    {
        QTest::addColumn<RouteList>("routes");
        QTest::addColumn<QStringList>("installed");
        QTest::newRow("listed twice") << RouteList{net("12.0.0.0", 8), net("10.7.0.0", 16), net("12.0.0.0", 8)}
                                      << QStringList{"10.7.0.0/16", "12.0.0.0/8"};
        QTest::newRow("with and without host bits") << RouteList{net("10.6.7.8", 16), net("10.6.0.0", 16)}
                                                    << QStringList{"10.6.0.0/16"};
    }

    void repeatedNetworksAreAppliedOnce()
    {
        QFETCH(RouteList, routes);
        QFETCH(QStringList, installed);
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes_(tunnel, ServerAddress);
            QVERIFY(routes_.setRoutes(routes));
            QCOMPARE(routesVia(device), installed);
            // The repeated network is taken to be the last one in the installed column, so a new
            // row has to keep it there.
            QVERIFY(log.significant().contains("info: The network " + installed.last() + " is listed more than once; applied once"));
            log.clear();
            QVERIFY(routes_.setRoutes(routes)); // nothing to change
            // Both the added and the deleted message contain "route to"; the notice about the
            // repeated network does not, so it may appear again.
            QVERIFY(!log.significant().join('\n').contains("route to"));
        }
        QCOMPARE(routesVia(device), QStringList());
    }

    void refusedRoutesAreNotRecorded_data()
    {
        QTest::addColumn<RouteList>("routes");
        QTest::addColumn<QString>("refused");
        // Collides with the route the test adds by hand before Routes is built; the other rows are
        // refused for their own address family or prefix.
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
            // A refusal gives two lines, first the reason and then the route it concerns.
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("warning: Can't add route: "), qPrintable(lines[0]));
            QCOMPARE(lines[1], "warning: Unable to add route to " + refused + " via Kavro VPN");
        }
        // Not recorded, so not deleted: the route someone else made is still there.
        QCOMPARE(routesVia(device), QStringList({"10.4.0.0/16"}));
    }

    // A long list goes to the kernel in windows of requests; every answer must meet its route,
    // and a refusal in the middle must not shift the others' outcomes.
    void longListsAreAppliedWhole()
    {
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        ip({"-4", "route", "add", "10.201.1.44/32", "dev", device}); // someone else's: refused
        RouteList many;
        QStringList expected;
        for (int i = 0; i < 1000; ++i) {
            const QString address = QStringLiteral("10.201.%1.%2").arg(i / 200).arg(i % 200);
            many.append({QHostAddress(address), 32});
            expected.append(address + "/32");
        }
        expected.sort();
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        {
            Routes routes(tunnel, ServerAddress);
            log.clear();
            QVERIFY(!routes.setRoutes(many));
            // Exactly one route is refused, and it is named correctly, so the answers were matched
            // to their requests.
            QCOMPARE(log.messages(QtWarningMsg),
                     QStringList({"Can't add route: RTNETLINK answers: File exists",
                                  "Unable to add route to 10.201.1.44/32 via Kavro VPN"}));
            // All 1000 are present: 999 added by Routes and the one that was there before.
            QCOMPARE(routesVia(device), expected);
            log.clear();
            QVERIFY(routes.setRoutes({}));
            // The refused route was not recorded as its own, so 999 deletions are logged and the
            // foreign route remains.
            QCOMPARE(log.messages(QtInfoMsg).size(), 999);
        }
        QCOMPARE(routesVia(device), QStringList({"10.201.1.44/32"}));
    }

    void failedDeletionIsTriedAgain()
    {
        Tunnel tunnel(ClientAddress);
        const QString device = interfaceName(tunnel);
        lab::LogCapture log(QStringLiteral("kavroRoutes"));
        Routes routes(tunnel, ServerAddress);
        QVERIFY(routes.setRoutes({net("10.5.0.0", 16)}));
        // Takes the route away behind the back of Routes, so that its own deletion must fail.
        ip({"-4", "route", "del", "10.5.0.0/16", "dev", device});

        log.clear();
        QVERIFY(!routes.setRoutes({}));
        QCOMPARE(log.messages(QtWarningMsg).last(), QString("Unable to delete route to 10.5.0.0/16 via Kavro VPN"));

        ip({"-4", "route", "add", "10.5.0.0/16", "dev", device});
        log.clear();
        // The requested list is empty both times, so this deletion happens because the failed one
        // left the route in the set that Routes still holds.
        QVERIFY(routes.setRoutes({}));
        QCOMPARE(log.significant(), QStringList({"info: The route to 10.5.0.0/16 via Kavro VPN has been deleted"}));
        QCOMPARE(routesVia(device), QStringList());
    }
};

int main(int argc, char** argv)
{
    // The application object and the tests are created inside the callback, so their ip commands
    // and tunnels act where the helper has placed the process.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        RoutesTest test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_routes.moc"
