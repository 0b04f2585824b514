// The real agent-service with a real WireGuard tunnel: however the service ends - stopped by a
// signal, killed at any point of a session - and whatever the UTM's tunnel object holds, the
// agent's routes and resolver are afterwards exactly what they were before the authorization.
#include "AgentServiceChannel.h"
#include "ChangeRecord.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "Prerequisite.h"
#include "ReadOnlyFolder.h"
#include "TimeScale.h"
#include "UtmLab.h"
#include "WireguardPeer.h"
#include "WireguardServiceFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <optional>

namespace {

// Starting point for every tunnel in these tests. It holds no "public_key": startUtm() passes the
// peer along for that, so a test that runs without a peer has to insert a key itself.
QJsonObject validTunnel()
{
    return {{"client_tunnel_ipv4", WireguardServiceFixture::ClientTunnelAddress + "/24"},
            {"dns_ipv4", WireguardServiceFixture::TunnelDns},
            {"server_port", lab::WireguardPeer::ListenPort},
            {"forward_nets", QJsonArray{"10.99.0.0/24", "10.98.0.0/24"}}};
}

// Tells whether a path is still the same file. A failed lstat gives 0, so a caller must rule out 0
// before comparing two results, or a path missing both times would count as unchanged. A symlink
// is looked at itself, not followed.
ino_t inodeOf(char const* path)
{
    struct stat status {};
    return ::lstat(path, &status) == 0 ? status.st_ino : 0;
}

} // namespace

// QObject has to be the first base, as moc requires. Qt Test runs initTestCase() once, then
// cleanup() after each data row, so every row starts without peer, service, UTM or client, while
// `untouched` stays the one baseline they are all compared with.
class TestNetworkChangesUndone : public QObject, private WireguardServiceFixture {
    Q_OBJECT
public:
    // The prefix opens each peer's interface name: process 4321 gets "kwu4321x1", then
    // "kwu4321x2". Linux allows 15 characters in such a name, so a longer prefix eats into the
    // room for the pid and the counter.
    TestNetworkChangesUndone()
        : WireguardServiceFixture(QStringLiteral("kwu"))
    {
    }

private slots:
    void initTestCase();
    void cleanup();

    void terminationSignalEndsTheSessionAndUndoesEverything_data();
    void terminationSignalEndsTheSessionAndUndoesEverything();
    void killedServiceLeavesNothingAfterTheNextStart_data();
    void killedServiceLeavesNothingAfterTheNextStart();
    void unfinishedRecordWritesAreRemovedAtStart();
    void secondStartLeavesTheRunningServiceAlone_data();
    void secondStartLeavesTheRunningServiceAlone();
    void unwritableStateFolderFailsTheTunnelAndChangesNothing();
    void failedDnsRestoreIsReportedAndRetriedAtTheNextStart();
    void hostileTunnelParametersAreRefused_data();
    void hostileTunnelParametersAreRefused();

private:
    // Peer, service and UTM started, and the user authorized through a WireGuard tunnel.
    bool authorizeWithTunnel();
};

void TestNetworkChangesUndone::initTestCase()
{
    // Comes before everything else because the lab setup, startPeer() and startUtm() all work with
    // the pair's namespaces.
    pair = lab::NetnsPair::current();
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    // Taken last, so that whatever the lab setup itself changed belongs to the baseline and is not
    // mistaken for something the service left behind.
    untouched = lab::NetworkSnapshot::take();
}

// Also runs after a failed row, while the service object still exists, which is what lets endAll()
// print its log.
void TestNetworkChangesUndone::cleanup()
{
    endAll();
}

bool TestNetworkChangesUndone::authorizeWithTunnel()
{
    // The order matters: startUtm() hands the current peer to the UTM's script, so the peer must
    // exist by then. The first step that fails ends the chain.
    if (!startPeer() || !startService() || !startUtm(validTunnel()))
        return false;
    client->send(authorizeRequest());
    // State 2 reports the finished authorization. A timeout gives no object, and so false.
    return waitForState(2).has_value();
}

void TestNetworkChangesUndone::terminationSignalEndsTheSessionAndUndoesEverything_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("utmReachable");
    QTest::newRow("SIGTERM (the service manager's stop)") << int(SIGTERM) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << true;
    QTest::newRow("SIGHUP (a closed terminal)") << int(SIGHUP) << true;
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << true;
    QTest::newRow("SIGUSR2") << int(SIGUSR2) << true;
    // Nothing in the stop waits for the UTM.
    QTest::newRow("SIGTERM with the UTM out of reach") << int(SIGTERM) << false;
}

// Brings a session up, optionally cuts the UTM off, sends the signal, and then requires an orderly
// exit and the network of before.
void TestNetworkChangesUndone::terminationSignalEndsTheSessionAndUndoesEverything()
{
    QFETCH(int, signal);
    QFETCH(bool, utmReachable);
    QVERIFY(authorizeWithTunnel());
    // Proves that the DNS change was really made; otherwise the final comparison could pass with
    // nothing to undo.
    QCOMPARE(lab::firstNameserver(), TunnelDns);
    // Packets to the UTM are dropped silently from here on, as by a UTM that has gone.
    const QStringList utmLink{"-n", pair.utm, "link", "set", pair.utmInterface};
    if (!utmReachable)
        QVERIFY(lab::run("ip", utmLink + QStringList{"down"}));
    // A failed check returns from the function at once. The guard then raises the link again,
    // since later rows use the same pair.
    auto reachAgain = qScopeGuard([&] {
        if (!utmReachable)
            lab::run("ip", utmLink + QStringList{"up"});
    });

    service->sendSignal(signal);
    QVERIFY(service->waitForFinished(lab::scaledMs(15000)));
    // A process ended by a signal's default action is reported as CrashExit. NormalExit with code
    // 0 therefore shows that the service handled the signal and left by itself.
    QCOMPARE(service->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service->exitCode(), 0);
    // The UTM runs on this process's event loop, so the message may only be read after the service
    // has gone; the retrying macro keeps that loop turning.
    if (utmReachable)
        QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
    // From here the link is raised by a checked call, so the guard must not do it a second time.
    reachAgain.dismiss();
    if (!utmReachable) // the link's own routes come back with it
        QVERIFY(lab::run("ip", utmLink + QStringList{"up"}));
    // Each retry takes a new snapshot.
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

void TestNetworkChangesUndone::killedServiceLeavesNothingAfterTheNextStart_data()
{
    QTest::addColumn<QString>("moment");
    QTest::newRow("while the tunnel is set up") << "setting up";
    QTest::newRow("with the tunnel up") << "up";
    QTest::newRow("while the tunnel is taken down") << "taking down";
}

// Kills the service at the chosen moment, starts it again and expects that start to clean up from
// the records on disk.
void TestNetworkChangesUndone::killedServiceLeavesNothingAfterTheNextStart()
{
    QFETCH(QString, moment);
    QJsonObject tunnel = validTunnel();
    // With no peer the handshake can't complete, so this row waits for a log line below and not
    // for state 2. The key has to be one the engine accepts, or the setup would fail before any
    // route or DNS change.
    if (moment == "setting up")
        tunnel.insert("public_key", AcceptableServerKey);
    else
        QVERIFY(startPeer());
    QVERIFY(startService());
    QVERIFY(startUtm(tunnel));
    client->send(authorizeRequest());

    if (moment == "setting up") {
        // Killed as soon as the DNS change is in place, while the routes are being added.
        // The test UTM lives on this process's event loop: wait while it runs.
        QTRY_VERIFY_WITH_TIMEOUT(service->log().contains("DNS server has been added"), lab::scaledMs(15000));
    } else {
        QVERIFY(waitForState(2));
        if (moment == "taking down") {
            client->send({{"type", "unauthorize"}});
            // The log line shows that the teardown has begun; the kill then lands somewhere during
            // it or just after.
            QTRY_VERIFY_WITH_TIMEOUT(service->log().contains("Wireguard::~Wireguard"), lab::scaledMs(15000));
        }
    }
    // SIGKILL can't be caught, so the service gets no chance to undo anything on its way out.
    service->sendSignal(SIGKILL);
    QVERIFY(service->waitForFinished(lab::scaledMs(5000)));
    QCOMPARE(service->exitStatus(), QProcess::CrashExit);
    // Makes sure the kill left changes behind for the next start to undo.
    if (moment != "taking down") // the teardown may have finished before the kill
        QVERIFY(lab::NetworkSnapshot::take() != untouched);

    client.reset();
    // Reuses the same ServiceProcess and connects a new client to it.
    QVERIFY(startService());
    // Compared once, without retries: the undoing has to be complete by the time a client is
    // connected.
    QCOMPARE(lab::NetworkSnapshot::take(), untouched);
    QCOMPARE(ChangeRecord(QStringLiteral("host-route")).read(), QJsonObject());
    QCOMPARE(ChangeRecord(QStringLiteral("dns-change")).read(), QJsonObject());
}

void TestNetworkChangesUndone::unfinishedRecordWritesAreRemovedAtStart()
{
    // What a kill in the middle of a record's write leaves beside the records.
    QVERIFY(QDir().mkpath(ChangeRecord::folder()));
    const QStringList unfinished{"host-route.json.tmp", "dns-change.json.tmp"};
    for (const QString& name : unfinished) {
        // Destroyed at the end of each pass, which flushes and closes the file before the service
        // starts.
        QFile file(ChangeRecord::folder() + '/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"server":"10.)");
    }
    QVERIFY(startService());
    // The names serve as the filter, and the hidden and system flags keep an entry of an unusual
    // kind from escaping the list.
    QCOMPARE(QDir(ChangeRecord::folder()).entryList(unfinished, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());
}

void TestNetworkChangesUndone::secondStartLeavesTheRunningServiceAlone_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outputStart");
    QTest::newRow("second service") << QStringList() << 1 << "The service is already running\n";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: "; // nothing before the usage
    QTest::newRow("mistyped option") << QStringList{"--degub"} << 1 << "agent-service: Unknown option 'degub'.";
}

// Runs the program again beside a service with a live tunnel, then compares all that the first one
// owns: network, records, socket and client connection.
void TestNetworkChangesUndone::secondStartLeavesTheRunningServiceAlone()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, outputStart);
    QVERIFY(authorizeWithTunnel());
    const lab::NetworkSnapshot withTunnel = lab::NetworkSnapshot::take();
    QVERIFY(withTunnel != untouched);
    const QJsonObject hostRoute = ChangeRecord(QStringLiteral("host-route")).read();
    const QJsonObject dnsChange = ChangeRecord(QStringLiteral("dns-change")).read();
    // Two empty records would also compare equal later, so both must hold something first.
    QVERIFY(!hostRoute.isEmpty() && !dnsChange.isEmpty());
    const ino_t socketBefore = inodeOf(lab::ChannelClient::DefaultServerName);
    QVERIFY(socketBefore != 0);

    lab::ServiceProcess second(lab::agentServiceProgram());
    // start() is expected to fail in every row, "--help" included, because the process ends
    // instead of staying as a service.
    QVERIFY(!second.start(arguments));
    QVERIFY(second.waitForFinished());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), exitCode);
    QVERIFY2(second.log().startsWith(outputStart.toUtf8()), second.log().constData());

    QCOMPARE(lab::NetworkSnapshot::take(), withTunnel);
    QCOMPARE(ChangeRecord(QStringLiteral("host-route")).read(), hostRoute);
    QCOMPARE(ChangeRecord(QStringLiteral("dns-change")).read(), dnsChange);
    // An unchanged inode indicates that the second start did not remove the socket and bind a new
    // one in its place.
    QCOMPARE(inodeOf(lab::ChannelClient::DefaultServerName), socketBefore);
    QVERIFY(service->isRunning());
    QVERIFY(client->isConnected());
    // The first service must still be able to undo its own changes, not merely be alive.
    client->send({{"type", "unauthorize"}});
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

void TestNetworkChangesUndone::unwritableStateFolderFailsTheTunnelAndChangesNothing()
{
    // Mounted before the service starts and kept until this function returns, so no step below can
    // write a record.
    lab::ReadOnlyFolder readOnly(ChangeRecord::folder());
    QVERIFY2(readOnly.isMounted(), qPrintable(readOnly.error()));
    QVERIFY(startPeer());
    QVERIFY(startService());
    QVERIFY(startUtm(validTunnel()));
    client->send(authorizeRequest());
    const auto failed = waitForState(1);
    QVERIFY(failed);
    QCOMPARE(failed->value("message").toString(), QString("Can't record the route to the NGFW server"));
    QTRY_VERIFY(!utm->isConnected());
    // Compared without retries: when the failure has been reported, no route or DNS change may
    // remain.
    QCOMPARE(lab::NetworkSnapshot::take(), untouched);
    QVERIFY(service->isRunning());
}

// The resolver tool fails while the tunnel is taken down: the client is told, the record stays,
// and the next start, with the tool working again, takes the change back.
void TestNetworkChangesUndone::failedDnsRestoreIsReportedAndRetriedAtTheNextStart()
{
    QVERIFY(authorizeWithTunnel());
    QCOMPARE(lab::firstNameserver(), TunnelDns);
    const QJsonObject dnsChange = ChangeRecord(QStringLiteral("dns-change")).read();
    QVERIFY(!dnsChange.isEmpty());

    // A state that does not parse makes every run of the tool fail.
    QFile toolState(QStringLiteral("/var/lib/kavro/networksetup/dns-servers"));
    QVERIFY(toolState.open(QIODevice::ReadWrite));
    const QByteArray state = toolState.readAll();
    // Shrinking the file also moves the position, left at the end by readAll(), back to the start,
    // so the new text begins at byte 0.
    QVERIFY(toolState.resize(0) && toolState.write("not a state\n") > 0);
    // Closing flushes the text to disk, where the tool will read it; the same object is opened
    // again for the repair.
    toolState.close();
    // The tool's state outlives this test. If a check below fails and returns early, the guard
    // puts the saved bytes back for the tests that follow.
    auto repair = qScopeGuard([&] {
        if (toolState.open(QIODevice::WriteOnly | QIODevice::Truncate))
            toolState.write(state);
        toolState.close();
    });

    client->send({{"type", "unauthorize"}});
    const auto told = client->takeNext(
        [](const QJsonObject& o) { return o.value("type").toString() == "message" && o.value("level").toInt() == 2; },
        &seen, lab::scaledMs(15000));
    QVERIFY(told);
    QVERIFY2(told->value("message").toString().startsWith("Unable to restore DNS servers."),
             qPrintable(told->value("message").toString()));
    // The record must survive the failed restore unchanged, as the next start works from it.
    QCOMPARE(ChangeRecord(QStringLiteral("dns-change")).read(), dnsChange);
    QCOMPARE(lab::firstNameserver(), TunnelDns);

    // The repair is now done with checked calls, before the restart that depends on it.
    repair.dismiss();
    QVERIFY(toolState.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(toolState.write(state), state.size());
    toolState.close();
    client.reset();
    service->stop();
    QVERIFY(startService());
    QCOMPARE(lab::NetworkSnapshot::take(), untouched);
    QCOMPARE(ChangeRecord(QStringLiteral("dns-change")).read(), QJsonObject());
}

// Each row replaces one key of the valid tunnel. A bad client address ends the authorization,
// while a bad entry in "forward_nets" is only passed over and the remaining networks are still
// routed.
void TestNetworkChangesUndone::hostileTunnelParametersAreRefused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("failure");     // empty: the tunnel comes up
    QTest::addColumn<QStringList>("routedNets"); // what the tunnel's device then carries, as "ip route" shows it

    const QString refused = "Invalid client_tunnel_ipv4";
    QTest::newRow("loopback address") << "client_tunnel_ipv4" << QJsonValue("127.0.0.1/8") << refused << QStringList{};
    QTest::newRow("broadcast address") << "client_tunnel_ipv4" << QJsonValue("255.255.255.255") << refused << QStringList{};
    QTest::newRow("multicast address") << "client_tunnel_ipv4" << QJsonValue("224.0.0.5/32") << refused << QStringList{};
    QTest::newRow("unspecified address") << "client_tunnel_ipv4" << QJsonValue("0.0.0.0/0") << refused << QStringList{};
    const QStringList onlyValid{"10.99.0.0/24"};
    QTest::newRow("route to loopback") << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "127.0.0.0/8"})
                                       << "" << onlyValid;
    QTest::newRow("route to the UTM itself")
        << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", QString::fromLatin1(lab::NetnsPair::UtmAddress) + "/32"})
        << "" << onlyValid;
    QTest::newRow("multicast and reserved routes")
        << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32", "0.0.0.0/8"})
        << "" << onlyValid;
    // The last entry would be a valid network but for its trailing newline, so it checks that the
    // whole string is judged.
    QTest::newRow("not a network") << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "not-a-net", "6.6.6.0/24\n"})
                                   << "" << onlyValid;
    // The forms parseSubnet reads besides a.b.c.d/len reach the routing table normalised.
    QTest::newRow("netmask and short forms")
        << "forward_nets" << QJsonValue(QJsonArray{"10.99.0.0/24", "10.98.0.0/255.255.0.0", "10.96.1"}) << ""
        << QStringList{"10.96.1.0/24", "10.98.0.0/16", "10.99.0.0/24"};
}

void TestNetworkChangesUndone::hostileTunnelParametersAreRefused()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, failure);
    QFETCH(QStringList, routedNets);
    QJsonObject tunnel = validTunnel();
    // Replaces the valid value and leaves the other keys alone, so the outcome depends on this
    // one.
    tunnel.insert(key, value);
    QVERIFY(startPeer());
    QVERIFY(startService());
    QVERIFY(startUtm(tunnel));
    client->send(authorizeRequest());

    if (!failure.isEmpty()) {
        const auto failed = waitForState(1);
        QVERIFY(failed);
        QCOMPARE(failed->value("message").toString(), failure);
        // State 1 may arrive only once everything is undone, hence no retries.
        QCOMPARE(lab::NetworkSnapshot::take(), untouched);
        return;
    }
    QVERIFY(waitForState(2));
    const QString utun = lab::utunWithAddress(ClientTunnelAddress);
    QVERIFY(!utun.isEmpty());
    QStringList carried;
    for (const QString& line : lab::routesOf(utun).split('\n', Qt::SkipEmptyParts))
        carried.append(line.section(' ', 0, 0));
    carried.sort();
    QCOMPARE(carried, routedNets);
    // Nothing else reached the routing table: without the tunnel's own routes it is as before.
    const QString withoutTunnel = lab::NetworkSnapshot::take().routes;
    // The list above covers the tunnel's device alone. This looks through the snapshot's routes,
    // taken with the tunnel still up, in case a refused network was added elsewhere.
    QVERIFY2(!withoutTunnel.contains("127.0.0.0/8") && !withoutTunnel.contains("224.0.0.0/4")
                 && !withoutTunnel.contains("6.6.6.0/24"),
             qPrintable(withoutTunnel));
    client->send({{"type", "unauthorize"}});
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

// The tests run inside the agent's namespace, which initTestCase() relies on when it asks for the
// current pair.
int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestNetworkChangesUndone>(argc, argv);
}

#include "test_network_changes_undone.moc"
