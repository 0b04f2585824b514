// The real agent-service through "/tmp/Kavro": a password authorization at the test UTM that
// assigns "agent_udp", the WireGuard tunnel the service builds against wireguard-go, the traffic,
// routes and DNS change it carries, and how each way of ending it undoes everything.
#include "AgentServiceChannel.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "TunnelChecks.h"
#include "UtmLab.h"
#include "WireguardPeer.h"
#include "WireguardServiceFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QJsonArray>
#include <QTest>

#include <optional>

namespace {

// A host behind the UTM, reached through the tunnel by a forwarded network.
const QString HostBehindUtm = QStringLiteral("10.98.0.1");
constexpr quint16 EchoPort = 7070;

// Time in a service started with it runs this many times faster: the state notifier's 61 polls
// and the engine's 180 s handshake age then take seconds. Needs libfaketime (scripts/setup.sh).
constexpr int FastClockFactor = 20;

} // namespace

class TestWireguardEndToEnd : public QObject, private WireguardServiceFixture {
    Q_OBJECT
public:
    TestWireguardEndToEnd()
        : WireguardServiceFixture(QStringLiteral("kwe"))
    {
    }

private slots:
    void initTestCase();
    void cleanup();

    void tunnelCarriesTrafficUntilUnauthorized();
    void replacingARunningTunnel();
#ifndef KAVRO_SANITIZED
    // Under the fast clock, which a sanitizer-built service does not start with.
    void rekeysAndKeepsCarrying();
#endif
    void tunnelEndsAndLeavesNothing_data();
    void tunnelEndsAndLeavesNothing();
    void unusableTunnelObjectEndsTheAuthorization_data();
    void unusableTunnelObjectEndsTheAuthorization();

private:
    QJsonObject validTunnel() const;
};

void TestWireguardEndToEnd::initTestCase()
{
    pair = lab::NetnsPair::current();
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    utmlab::addHostBehindUtm(pair.utm, HostBehindUtm);
    if (QTest::currentTestFailed())
        return;
    untouched = lab::NetworkSnapshot::take();
}

void TestWireguardEndToEnd::cleanup()
{
    endAll();
}

QJsonObject TestWireguardEndToEnd::validTunnel() const
{
    // The UTM adds its peer's public key. The prefix is wider than /32: the agent keeps its own
    // address, not the network's.
    return {{"client_tunnel_ipv4", ClientTunnelAddress + "/24"},
            {"dns_ipv4", TunnelDns},
            {"dns_suffix", "corp.test"},
            {"server_port", lab::WireguardPeer::ListenPort},
            {"forward_nets", QJsonArray{"10.99.0.0/24", "10.98.0.0/24"}}};
}

void TestWireguardEndToEnd::tunnelCarriesTrafficUntilUnauthorized()
{
    QVERIFY(startPeer());
    QVERIFY(startService());
    QVERIFY(startUtm(validTunnel()));
    client->send(authorizeRequest());
    QVERIFY(waitForState(3));
    const auto authorized = waitForState(2);
    QVERIFY(authorized);
    QCOMPARE(authorized->value("message").toString(), QString("Successfully authorized"));

    // The device, the forwarded networks, the host route to the UTM and the DNS server.
    const QString utun = utmlab::verifyTunnelInPlace({ClientTunnelAddress, {"10.99.0.0/24", "10.98.0.0/24"}, TunnelDns});
    if (QTest::currentTestFailed())
        return;

    // Traffic to a host behind the UTM crosses the tunnel both ways.
    utmlab::verifyTrafficToHostBehindUtm(pair.utm, HostBehindUtm, EchoPort);
    if (QTest::currentTestFailed())
        return;

    // Statistics reach the client every second and count that traffic.
    const auto statistics = client->waitFor(
        [](const QJsonObject& o) {
            return o.value("message_type").toInt() == 1
                && o.value("wireguard_statictic_object").toObject().value("rx_bytes").toInteger() > (1 << 20);
        },
        5000, seen);
    QVERIFY(statistics);
    const QJsonObject stats = statistics->value("wireguard_statictic_object").toObject();
    for (const char* key : {"time_since_last_handshake", "tx_bytes", "rx_bytes", "estimated_loss", "estimated_rtt"})
        QVERIFY2(stats.value(key).isDouble(), key);
    QVERIFY(stats.value("time_since_last_handshake").toInteger() >= 0);
    QVERIFY(stats.value("tx_bytes").toInteger() > (1 << 20));

    // The UTM's new route list replaces the old one; an entry that is no network is passed over.
    utmlab::verifyRouteUpdate(*utm, utun, QJsonArray{"10.99.0.0/24", "10.96.0.0/16/8", "10.97.0.0/16"}, "10.97.0.0/16",
                              "10.98.0.0/24", "10.99.0.0/24");
    if (QTest::currentTestFailed())
        return;

    utmlab::verifyUnauthorizedAtUtm(*client, &seen, *utm, 15000);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

void TestWireguardEndToEnd::replacingARunningTunnel()
{
    // A second "tunnel_wg" while the first tunnel runs: the old one is taken down and the new one,
    // with other forwarded networks, carries the traffic; nothing of the old one is left behind.
    QVERIFY(startPeer());
    QVERIFY(startService());
    QVERIFY(startUtm(validTunnel()));
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    utmlab::verifyTunnelInPlace({ClientTunnelAddress, {"10.99.0.0/24", "10.98.0.0/24"}, TunnelDns});
    if (QTest::currentTestFailed())
        return;

    QJsonObject replacement = validTunnel();
    replacement.insert("type", "tunnel_wg");
    replacement.insert("public_key", peer->publicKey());
    replacement.insert("forward_nets", QJsonArray{"10.99.0.0/24", "10.98.0.0/24", "10.95.0.0/24"});
    utm->send(replacement);
    QTRY_VERIFY_WITH_TIMEOUT(lab::routesOf(lab::utunWithAddress(ClientTunnelAddress)).contains("10.95.0.0/24"), lab::scaledMs(15000));
    utmlab::verifyTunnelInPlace({ClientTunnelAddress, {"10.99.0.0/24", "10.98.0.0/24", "10.95.0.0/24"}, TunnelDns});
    if (QTest::currentTestFailed())
        return;
    utmlab::verifyTrafficToHostBehindUtm(pair.utm, HostBehindUtm, EchoPort);
    if (QTest::currentTestFailed())
        return;
    for (const QJsonObject& o : client->received.mid(seen))
        QVERIFY2(!lab::isAuthState(o, 1), qPrintable(o.value("message").toString()));

    utmlab::verifyUnauthorizedAtUtm(*client, &seen, *utm, 15000);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
    QVERIFY(service->isRunning());
}

#ifndef KAVRO_SANITIZED
void TestWireguardEndToEnd::rekeysAndKeepsCarrying()
{
    // The engine starts a new handshake 120 s into a session and drops a session's keys at 180 s:
    // with the service's clock 20 times faster, several sessions pass in half a minute, and the
    // tunnel carries traffic throughout only if every rekey with wireguard-go succeeds.
    QVERIFY(startPeer());
    QVERIFY(startService(FastClockFactor));
    QVERIFY(startUtm(validTunnel()));
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    auto latestHandshake = [this] {
        QByteArray output;
        lab::run("wg", {"show", peer->name(), "latest-handshakes"}, &output);
        return QString::fromLatin1(output).simplified().section(' ', 1, 1).toLongLong();
    };
    QTRY_VERIFY_WITH_TIMEOUT(latestHandshake() > 0, lab::scaledMs(15000));
    const qint64 first = latestHandshake();

    // 24 s here are 480 s of the service's clock: past two sessions' end of life. The ping runs
    // beside the event loop: the test UTM lives in this process and must keep answering the
    // service's pings (every 1.5 s here).
    QProcess ping;
    ping.start(QStringLiteral("ping"), {"-c", "120", "-i", "0.2", "-W", "2", HostBehindUtm});
    QVERIFY(ping.waitForStarted(lab::scaledMs(30000)));
    QVERIFY(QTest::qWaitFor([&] { return ping.state() == QProcess::NotRunning; }, lab::scaledMs(90000)));
    const QByteArray output = ping.readAllStandardOutput();
    const QByteArray summary = output.mid(output.lastIndexOf("---"));
    // A failed rekey loses everything after the keys' 180 s (more than half the requests); a
    // loaded machine may lose a few around each of the four rekeys.
    const QRegularExpressionMatch received = QRegularExpression(" (\\d+) received").match(QString::fromLatin1(summary));
    QVERIFY2(received.hasMatch() && received.captured(1).toInt() >= 90, summary.constData());
    // And the answers came through the tunnel, whose routes are still in place (without them the
    // requests would reach the same host by the default route).
    QVERIFY(!lab::routesOf(lab::utunWithAddress(ClientTunnelAddress)).isEmpty());
    // The peer's clock is the real one: the newest handshake is later than the first.
    QVERIFY2(latestHandshake() > first, qPrintable(QString::number(latestHandshake() - first)));
    for (const QJsonObject& o : client->received.mid(seen))
        QVERIFY2(!lab::isAuthState(o, 1), qPrintable(o.value("message").toString()));
}
#endif

void TestWireguardEndToEnd::tunnelEndsAndLeavesNothing_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("the client disconnects") << "client";
    // Without handshakes the tunnel ages to a network error (180 s), which the notifier confirms
    // after 61 polls; the service's fast clock makes that seconds. The clock library hangs a
    // sanitizer-built service at start, so that row runs in the plain build only.
#ifndef KAVRO_SANITIZED
    QTest::newRow("the UTM's peer goes away") << "peer";
#endif
}

void TestWireguardEndToEnd::tunnelEndsAndLeavesNothing()
{
    QFETCH(QString, ending);
    QVERIFY(startPeer());
    QVERIFY(startService(ending == "peer" ? FastClockFactor : 0));
    QVERIFY(startUtm(validTunnel()));
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    QVERIFY(!lab::utunWithAddress(ClientTunnelAddress).isEmpty());
    QVERIFY(lab::NetworkSnapshot::take() != untouched);

    if (ending == "client") {
        client->disconnectFromService();
        QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
    } else {
        peer->stop();
        const auto closed = waitForState(1, 60000);
        QVERIFY(closed);
        QCOMPARE(closed->value("message").toString(), QString("Wireguard VPN-tunnel is closed"));
        QCOMPARE(closed->value("timeout").toInteger(), qint64(1000));
        QCOMPARE(closed->value("permanent").toBool(), false);
        // Reported as the notifier's network error (the same text also stands for "down").
        QVERIFY(service->log().contains("Wireguard connection network error."));
    }
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
    QVERIFY(service->isRunning());
}

void TestWireguardEndToEnd::unusableTunnelObjectEndsTheAuthorization_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value"); // undefined: the key is left out
    QTest::addColumn<QString>("message");

    auto base64Of = [](int size, char fill) { return QString::fromLatin1(QByteArray(size, fill).toBase64()); };
    const QJsonValue missing(QJsonValue::Undefined);
    QTest::newRow("no public key") << "public_key" << missing << "Invalid public_key";
    QTest::newRow("public key not base64") << "public_key" << QJsonValue("%%%%") << "Invalid public_key";
    QTest::newRow("public key of 31 bytes") << "public_key" << QJsonValue(base64Of(31, 7)) << "Invalid public_key";
    QTest::newRow("no address") << "client_tunnel_ipv4" << missing << "Invalid client_tunnel_ipv4";
    QTest::newRow("bad address") << "client_tunnel_ipv4" << QJsonValue("10.99.0.300/24") << "Invalid client_tunnel_ipv4";
    QTest::newRow("no port") << "server_port" << missing << "Invalid server_port";
    QTest::newRow("port beyond 16 bits") << "server_port" << QJsonValue(65536 + 51820) << "Invalid server_port";
    // These fail after the device, the host route or the DNS change were already made.
    QTest::newRow("key the engine refuses") << "public_key" << QJsonValue(base64Of(32, 0)) << "Error creating Wireguard tunnel.";
    QTest::newRow("bad DNS server") << "dns_ipv4" << QJsonValue("10.99.0.999") << "Can't update nameservers configuration";
    // The agent's own network exists already: "route" refuses it.
    QTest::newRow("forward net that cannot be added") << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "192.0.2.0/24"})
                                                      << "Unable to set Routes";
}

void TestWireguardEndToEnd::unusableTunnelObjectEndsTheAuthorization()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    QVERIFY(startService());
    QJsonObject tunnel = validTunnel(); // no peer: the UTM has nothing to add
    tunnel.insert("public_key", AcceptableServerKey);
    if (value.isUndefined())
        tunnel.remove(key);
    else
        tunnel.insert(key, value);
    QVERIFY(startUtm(tunnel));

    client->send(authorizeRequest());
    const auto failed = waitForState(1);
    QVERIFY(failed);
    QCOMPARE(failed->value("message").toString(), message);
    QCOMPARE(failed->value("timeout").toInteger(), qint64(1000));
    QCOMPARE(failed->value("permanent").toBool(), false);
    QTRY_VERIFY(!utm->isConnected());
    // Undone before the failure is reported, also when the device, routes and DNS change were made.
    QCOMPARE(lab::NetworkSnapshot::take(), untouched);
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestWireguardEndToEnd>(argc, argv);
}

#include "test_wireguard_e2e.moc"
