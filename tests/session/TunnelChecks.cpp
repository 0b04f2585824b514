/*
 * Judges a running tunnel from both ends: system commands, routes and echoed TCP data show the
 * agent's side, while the messages the test UTM has received show the other. The device name that
 * `verifyTunnelInPlace` returns is what `verifyRouteUpdate` needs, and a host must be added behind
 * the UTM before traffic to it is checked.
 */
#include "TunnelChecks.h"

#include "AgentServiceChannel.h"
#include "EchoTransfer.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "TcpEchoServer.h"
#include "TimeScale.h"

#include <QTest>

namespace utmlab {

void addHostBehindUtm(QString const& utmNetns, QString const& host)
{
    QByteArray output;
    QVERIFY2(lab::run("ip", {"-n", utmNetns, "addr", "add", host + "/32", "dev", "lo"}, &output), output.constData());
}

QString verifyTunnelInPlace(TunnelInPlace const& expected)
{
    const QString utun = lab::utunWithAddress(expected.clientAddress);
    // QVERIFY2 and QCOMPARE leave the enclosing function with a plain `return`, which a function
    // returning QString can't have. Inside this void lambda a failure skips the remaining checks,
    // and the device name, possibly empty, is still returned.
    [&] {
        QVERIFY2(!utun.isEmpty(), "no tun device carries the tunnel address");
        const QString routes = lab::routesOf(utun);
        bool forwarded = true;
        for (QString const& net : expected.forwardedNets)
            forwarded = forwarded && routes.contains(net);
        QVERIFY2(forwarded, qPrintable(routes));
        QByteArray hostRoute;
        lab::run("ip", {"-4", "route", "show", QString::fromLatin1(lab::NetnsPair::UtmAddress)}, &hostRoute);
        QVERIFY2(hostRoute.contains("via 192.0.2.1"), hostRoute.constData());
        QCOMPARE(lab::firstNameserver(), expected.dns);
    }();
    return utun;
}

void verifyTrafficToHostBehindUtm(QString const& utmNetns, QString const& host, quint16 echoPort)
{
    QByteArray output;
    QVERIFY2(lab::run("ping", {"-c", "3", "-i", "0.2", "-W", "2", host}, &output), output.constData());
    // The server is a local object, so it lives through the transfer below and goes when the
    // function returns.
    lab::TcpEchoServer echo(utmNetns, host, echoPort);
    QVERIFY(echo.isListening());
    const QString failure = lab::echoTransfer(host, echoPort, 1 << 20);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void verifyRouteUpdate(TestUtm& utm, QString const& device, QJsonArray const& routes, QString const& added,
                       QString const& dropped, QString const& kept)
{
    utm.send({{"type", "update_routes"}, {"routes", routes}});
    // Routes change some time after the message is sent, so they are polled. Both conditions must
    // hold in one and the same reading.
    QVERIFY(QTest::qWaitFor([&] {
        const QString now = lab::routesOf(device);
        return now.contains(added) && !now.contains(dropped);
    }, lab::scaledMs(5000)));
    // Checked only after the update has shown its effect; earlier, the old routes would satisfy it
    // and prove nothing.
    QVERIFY2(lab::routesOf(device).contains(kept), qPrintable(lab::routesOf(device)));
}

void verifyUnauthorizedAtUtm(lab::ChannelClient& client, qsizetype* seen, TestUtm& utm, int timeoutMs)
{
    client.send({{"type", "unauthorize"}});
    const auto unauthorized = client.takeNext([](QJsonObject const& o) { return lab::isAuthState(o, 0); }, seen, timeoutMs);
    QVERIFY(unauthorized);
    QCOMPARE(unauthorized->value("message").toString(), QString("Successfully unauthorized"));
    // The client's answer and the UTM's message travel over separate connections, so the latter
    // may still be on its way; the comparison is retried until exactly one has arrived.
    QTRY_COMPARE(utm.receivedOfType("unauthorize").size(), 1);
}

} // namespace utmlab
