// SRV discovery against a real DNS server: dnsmasq in the UTM namespace of a lab pair, the test
// itself in the agent namespace whose resolv.conf names that server.

#include "DnsSrv.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "SrvResolver.h"
#include "TimeScale.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A second address on the UTM side, in the same /24 as dnsmasq's 192.0.2.1. dnsmasq leaves its
// port 53 alone, so a test decides whether a mute socket sits there or nothing at all.
constexpr const char* silentAddress = "192.0.2.3";

// With bind-interfaces dnsmasq binds only its listen-address instead of the wildcard, which keeps
// port 53 of silentAddress free. Names under corp.test are answered from these lines alone, and
// no-resolv leaves no upstream server for other names. addressNeedsNoQuery depends on log-queries.
const char* dnsmasqConfig = R"(port=53
listen-address=192.0.2.1
bind-interfaces
no-resolv
no-hosts
local=/corp.test/
log-queries
srv-host=_kavro-client._tcp.corp.test,gw1.corp.test,443,10,50
srv-host=_kavro-client._tcp.corp.test,gw2.corp.test,443,10,50
srv-host=_kavro-client._tcp.corp.test,gw3.corp.test,443,20,100
srv-host=_kavro-client._tcp.weights.corp.test,light.corp.test,443,1,10
srv-host=_kavro-client._tcp.weights.corp.test,heavy.corp.test,443,1,90
srv-host=_kavro-client._tcp.dup.corp.test,gw1.corp.test,443,1,1
srv-host=_kavro-client._tcp.dup.corp.test,gw1.corp.test,14765,1,1
srv-host=_kavro-client._tcp.bad.corp.test,bad_name.corp.test,443,1,50
srv-host=_kavro-client._tcp.bad.corp.test,good.corp.test,443,2,50
srv-host=_kavro-client._tcp.onlybad.corp.test,bad_name.corp.test,443,1,50
txt-record=_kavro-client._tcp.txtonly.corp.test,"nothing here"
)";

// More targets than are used, each of its own priority (so in a known order).
constexpr int longAnswerTargets = 12;

QString longAnswerTarget(int priority)
{
    return QStringLiteral("h%1.corp.test").arg(priority);
}

// Written from the highest priority number down, so the order in the file is the reverse of the
// expected one. The first line names h12.corp.test with priority 12, the last h1.corp.test with
// priority 1.
QByteArray longAnswerConfig()
{
    QByteArray lines;
    for (int priority = longAnswerTargets; priority >= 1; --priority)
        lines += "srv-host=_kavro-client._tcp.long.corp.test," + longAnswerTarget(priority).toLatin1() + ",443,"
            + QByteArray::number(priority) + ",10\n";
    return lines;
}

// A DNS server that never answers: a UDP socket bound to port 53 of the silent address.
int openSilentServer(const QString& netns)
{
    // A socket belongs to the namespace it was made in, so the bind below takes effect there
    // although this process runs in another one.
    const int fd = lab::socketInNamespace(netns, SOCK_DGRAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, silentAddress, &address.sin_addr);
    // Once bound, the socket swallows queries: they queue unread and the sender gets no
    // port-unreachable reply. That is what sets a silent server apart from a missing one.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller closes the descriptor. It is negative if the socket could not be made.
    return fd;
}

// The servers are listed in the order given. The file is closed on return, which flushes it, so a
// lookup made afterwards reads the complete list.
void writeResolvConf(const QStringList& servers)
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    // QVERIFY returns only from this helper: the test is marked as failed, but the calling
    // function runs on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString& server : servers)
        file.write("nameserver " + server.toLatin1() + "\n");
}


} // namespace

class TestSrvLookup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void ordersHostsByPriority();
    void weightsDecideWithinAPriority();
    void keepsDuplicateTargets();
    void dropsTargetsThatAreNotHostNames();
    void usesOnlyTheFirstTargetsOfALongAnswer();
    void fallsBackToTheServerName_data();
    void fallsBackToTheServerName();
    void addressNeedsNoQuery();
    void oneSilentServerOfTwoCostsNothing();
    void silentServerTimesOut();
    void missingServerFailsAtOnce();
    void emptyNameIsRefused();

private:
    bool startDnsmasq();
    void stopDnsmasq();
    QByteArray queryLog() const;

    lab::NetnsPair pair;
    // Declared before the process, so it is destroyed after it: the folder with the configuration
    // and the log outlives dnsmasq.
    QTemporaryDir dir;
    QProcess dnsmasq;
};

void TestSrvLookup::initTestCase()
{
    pair = lab::NetnsPair::current();
    KAVRO_REQUIRE(!pair.agent.isEmpty(), "needs root to build network namespaces");
    KAVRO_REQUIRE(lab::hasProgram("dnsmasq"), "dnsmasq");
    // Without this address openSilentServer could not bind, and missingServerFailsAtOnce would
    // have no host to send the port-unreachable reply.
    QVERIFY(lab::run(QStringLiteral("ip"), {"-n", pair.utm, "addr", "add", QString::fromLatin1(silentAddress) + "/24",
                                            "dev", pair.utmInterface}));
    QVERIFY(startDnsmasq());
}

void TestSrvLookup::cleanupTestCase()
{
    stopDnsmasq();
}

// Qt Test calls this before each test function and each data row, so a test may rewrite
// resolv.conf without restoring it.
void TestSrvLookup::init()
{
    writeResolvConf({QString::fromLatin1(lab::NetnsPair::UtmAddress)});
}

bool TestSrvLookup::startDnsmasq()
{
    const QString config = dir.filePath(QStringLiteral("dnsmasq.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(dnsmasqConfig);
    file.write(longAnswerConfig());
    file.write("log-facility=" + dir.filePath(QStringLiteral("queries.log")).toUtf8() + "\n");
    // Closing flushes the buffered text; dnsmasq must not start on a partly written configuration.
    file.close();

    dnsmasq.setProcessChannelMode(QProcess::ForwardedChannels);
    // "ip netns exec" replaces itself with dnsmasq, and --keep-in-foreground stops that from
    // forking away. The QProcess therefore tracks the server itself, and stopDnsmasq can signal
    // it.
    dnsmasq.start(QStringLiteral("ip"),
                  {"netns", "exec", pair.utm, "dnsmasq", "--conf-file=" + config, "--keep-in-foreground",
                   "--pid-file=", "--user=root"});
    if (!dnsmasq.waitForStarted(lab::scaledMs(5000)))
        return false;
    // Serving once port 53 is bound.
    return QTest::qWaitFor([this] {
        QByteArray listening;
        // -H drops the header line, so any output left after trimming stands for a UDP socket on
        // port 53.
        lab::run(QStringLiteral("ip"), {"netns", "exec", pair.utm, "ss", "-Hlun", "sport = :53"}, &listening);
        // The wait also ends when dnsmasq exits early, for instance on a configuration error. The
        // state check after the wait then turns that case into a failure.
        return !listening.trimmed().isEmpty() || dnsmasq.state() != QProcess::Running;
    }, lab::scaledMs(10000)) && dnsmasq.state() == QProcess::Running;
}

void TestSrvLookup::stopDnsmasq()
{
    if (dnsmasq.state() == QProcess::NotRunning)
        return;
    dnsmasq.terminate();
    // Asks politely first and kills only after the wait runs out. The second wait lets the process
    // end before the QProcess is destroyed.
    if (!dnsmasq.waitForFinished(lab::scaledMs(5000))) {
        dnsmasq.kill();
        dnsmasq.waitForFinished(lab::scaledMs(5000));
    }
}

// Gives an empty array when the log cannot be opened. A check that something is absent therefore
// proves nothing until another check has found an entry.
QByteArray TestSrvLookup::queryLog() const
{
    QFile file(dir.filePath(QStringLiteral("queries.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestSrvLookup::ordersHostsByPriority()
{
    const QList<QString> hosts = DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("corp.test"));
    QCOMPARE(hosts.size(), 3);
    // gw1 and gw2 share priority 10 and weight 50, so either may lead; gw3 with priority 20 must
    // come last.
    QCOMPARE((QSet<QString>{hosts[0], hosts[1]}), (QSet<QString>{"gw1.corp.test", "gw2.corp.test"}));
    QCOMPARE(hosts[2], QStringLiteral("gw3.corp.test"));
}

void TestSrvLookup::weightsDecideWithinAPriority()
{
    // The weights 10 and 90 give heavy.corp.test a 90 / (10 + 90) chance per lookup, so about 36
    // of 40 rounds. An order that ignored the weights would average 20.
    int heavyFirst = 0;
    const int rounds = 40;
    for (int i = 0; i < rounds; ++i) {
        const QList<QString> hosts = DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("weights.corp.test"));
        QCOMPARE(hosts.size(), 2);
        heavyFirst += hosts.first() == QLatin1String("heavy.corp.test");
    }
    // About 90 % expected; 40 rounds below 24 has a chance far under one in a million.
    QVERIFY2(heavyFirst >= 24, qPrintable(QString::number(heavyFirst)));
}

void TestSrvLookup::keepsDuplicateTargets()
{
    // The two records differ only in port, 443 and 14765. The list carries host names without
    // ports, so the same name must appear twice rather than be merged.
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("dup.corp.test")),
             (QList<QString>{"gw1.corp.test", "gw1.corp.test"}));
}

void TestSrvLookup::dropsTargetsThatAreNotHostNames()
{
    // The name with the underscore has the better priority, 1 against 2, so it would lead the list
    // if it were not dropped.
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("bad.corp.test")),
             QList<QString>{QStringLiteral("good.corp.test")});
}

// Every host may cost an authorization half a minute of tries: a long answer is cut, in order.
void TestSrvLookup::usesOnlyTheFirstTargetsOfALongAnswer()
{
    // If the limit rose to 12 or more, nothing would be cut and the test would show nothing.
    QVERIFY(longAnswerTargets > DnsSrv::MaxSrvHosts);
    SrvResolver resolver;
    // The resolver itself returns all 12 records, so the cut to 8 is made in DnsSrv and not by the
    // server or the transport.
    QCOMPARE(resolver.getHosts("_kavro-client._tcp.long.corp.test", 5000).size(), size_t(longAnswerTargets));
    QList<QString> expected;
    for (int priority = 1; priority <= DnsSrv::MaxSrvHosts; ++priority)
        expected.append(longAnswerTarget(priority));
    // Must be registered before the lookup; the test also fails if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, "The SRV answer names 12 hosts; only the first 8 are used");
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("long.corp.test")), expected);
}

// Each row's server is both the input and the only expected host. The warning tells which path led
// to the fallback: a failed query, an answer with no usable target, or a query that could not be
// made.
void TestSrvLookup::fallsBackToTheServerName_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("warning");

    QTest::newRow("no such name") << "nosrv.corp.test" << "Error in queryRecordCallback";
    // The name exists through its TXT record, so the query succeeds with no SRV records instead of
    // failing as in the row above.
    QTest::newRow("name without SRV records") << "txtonly.corp.test"
                                              << "Empty SRV list obtained for service _kavro-client._tcp.txtonly.corp.test";
    QTest::newRow("only unusable targets") << "onlybad.corp.test"
                                           << "Empty SRV list obtained for service _kavro-client._tcp.onlybad.corp.test";
    QTest::newRow("server refuses the domain") << "elsewhere.test" << "Error in queryRecordCallback";
    // A DNS label holds at most 63 bytes, so this one of 64 cannot be put into a query.
    QTest::newRow("name that fits no query") << QString(64, QLatin1Char('a')) + ".corp.test"
                                             << "Unable to call DNSServiceQueryRecord. Error -1";
}

void TestSrvLookup::fallsBackToTheServerName()
{
    QFETCH(QString, server);
    QFETCH(QString, warning);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(server), QList<QString>{server});
}

void TestSrvLookup::addressNeedsNoQuery()
{
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("10.0.0.1")), QList<QString>{"10.0.0.1"});
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("fd00::7")), QList<QString>{"fd00::7"});
    // A real lookup afterwards shows that the log records queries at all.
    DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("corp.test"));
    // dnsmasq writes the log from its own process, so the entry may appear a little later than the
    // answer.
    QTRY_VERIFY(queryLog().contains("_kavro-client._tcp.corp.test"));
    // The log covers the whole run, so no other test here may look up these two addresses.
    QVERIFY(!queryLog().contains("10.0.0.1"));
    QVERIFY(!queryLog().contains("fd00::7"));
}

void TestSrvLookup::oneSilentServerOfTwoCostsNothing()
{
    const int silent = openSilentServer(pair.utm);
    QVERIFY(silent >= 0);

    // The silent server comes first, so a resolver that waited for it before trying the next one
    // would be slow here.
    writeResolvConf({QString::fromLatin1(silentAddress), QString::fromLatin1(lab::NetnsPair::UtmAddress)});
    QElapsedTimer timer;
    timer.start();
    SrvResolver resolver;
    QCOMPARE(resolver.getHosts("_kavro-client._tcp.dup.corp.test", 5000).size(), size_t(2));
    // Below the 5000 ms given to the lookup, so the answer did not come from waiting that time
    // out.
    QVERIFY(timer.elapsed() < 4000);
    ::close(silent);
}

void TestSrvLookup::silentServerTimesOut()
{
    const int silent = openSilentServer(pair.utm);
    QVERIFY(silent >= 0);
    writeResolvConf({QString::fromLatin1(silentAddress)});

    // The resolver's own time-out, short so the test stays quick.
    SrvResolver resolver;
    QElapsedTimer timer;
    timer.start();
    try {
        resolver.getHosts("_kavro-client._tcp.corp.test", 700);
        QFAIL("a silent server gave an answer");
    } catch (const SrvResolverException& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Timeout in DNS request"));
        QCOMPARE(error.kind(), int32_t(SrvResolverException::RequestFailed));
    }
    // The lower bound shows that the resolver really waited its 700 ms, the upper one that it used
    // the time passed in and not a much longer one.
    QVERIFY(timer.elapsed() >= 700);
    QVERIFY(timer.elapsed() < 3000);

    // The resolver is usable again after a time-out.
    writeResolvConf({QString::fromLatin1(lab::NetnsPair::UtmAddress)});
    // The same object was made while only the silent server was listed, so it must pick up the new
    // resolv.conf for this lookup.
    QCOMPARE(resolver.getHosts("_kavro-client._tcp.dup.corp.test", 5000).size(), size_t(2));

    // The service's own lookup gives the name itself after its 5000 ms.
    writeResolvConf({QString::fromLatin1(silentAddress)});
    timer.restart();
    QTest::ignoreMessage(QtWarningMsg, "Timeout in DNS request");
    // Here the time-out does not reach the caller as an exception: it becomes a warning and the
    // given name as the only host.
    QCOMPARE(DnsSrv::getHostsListFromDnsSrvHost(QStringLiteral("corp.test")), QList<QString>{"corp.test"});
    QVERIFY(timer.elapsed() >= 5000);
    ::close(silent);
}

void TestSrvLookup::missingServerFailsAtOnce()
{
    // Nothing listens there: the port-unreachable reply ends the lookup well before its time-out.
    writeResolvConf({QString::fromLatin1(silentAddress)});
    // The address exists but has no socket on port 53, as the tests that open one close it at
    // their end.
    SrvResolver resolver;
    QElapsedTimer timer;
    timer.start();
    QVERIFY_THROWS_EXCEPTION(SrvResolverException, resolver.getHosts("_kavro-client._tcp.corp.test", 10000));
    // Half of the 10000 ms passed in, so an exception raised by the time-out itself would fail
    // here.
    QVERIFY(timer.elapsed() < 5000);
}

void TestSrvLookup::emptyNameIsRefused()
{
    SrvResolver resolver;
    try {
        resolver.getHosts("", 1000);
        QFAIL("an empty name was looked up");
    } catch (const SrvResolverException& error) {
        // An empty name has a kind of its own, so callers can tell it from RequestFailed, which a
        // time-out gives.
        QCOMPARE(error.kind(), int32_t(SrvResolverException::EmptyServiceName));
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("An empty service name is prohibited"));
    }
}

int main(int argc, char** argv)
{
    // The application and the test object are created inside the callback, so that resolv.conf,
    // the sockets and the lookups all belong to the agent namespace.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication application(count, arguments);
        TestSrvLookup test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_srv_lookup.moc"
