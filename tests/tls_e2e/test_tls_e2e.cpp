// The real agent-service through "/tmp/Kavro": a password authorization at the test UTM that
// assigns "agent_tls", the TLS packet tunnel the service builds to the UTM's data peer with the
// client certificate it sent, the traffic, routes and DNS change it carries, how each way of
// ending it undoes everything, and the posture reports the service sends back to the UTM.
#include "AgentServiceChannel.h"
#include "GssapiSSOAuthorization.h"
#include "KerberosRealm.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "TlsDataPeer.h"
#include "TunnelChecks.h"
#include "UtmLab.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

namespace {

const QString DataPeerHost = QStringLiteral("utm.test");
constexpr quint16 DataPeerPort = 4443;
const QString PeerTunnelAddress = QStringLiteral("10.98.0.1");
const QString ClientTunnelAddress = QStringLiteral("10.98.0.2");
const QString TunnelDns = QStringLiteral("10.98.0.53");
// A host behind the UTM, reached through the tunnel by a forwarded network.
const QString HostBehindUtm = QStringLiteral("10.97.0.1");
constexpr quint16 PeerEchoPort = 7070;
constexpr quint16 EchoPort = 7071;
const QString Login = QStringLiteral("alice");

QJsonObject authorizeRequest()
{
    return {{"type", "authorize"}, {"utm_host", QString::fromLatin1(lab::NetnsPair::UtmAddress)},
            {"login", Login}, {"password", "alice-password"}};
}

// The UTM's "tunnel_tls" answer.
QJsonObject tunnelObject()
{
    // A prefix wider than /32: the agent keeps its own address, not the network's.
    return {{"type", "tunnel_tls"},
            {"client_tunnel_ipv4", ClientTunnelAddress + "/24"},
            {"dns_ipv4", TunnelDns},
            {"dns_suffix", "corp.test"},
            {"server_port", DataPeerPort},
            {"forward_nets", QJsonArray{"10.98.0.0/24", "10.97.0.0/24"}},
            {"host", DataPeerHost}};
}

using lab::isAuthState;

} // namespace

class TestTlsEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void tunnelCarriesTrafficUntilUnauthorized();
    void tunnelEndsAndLeavesNothing_data();
    void tunnelEndsAndLeavesNothing();
    void postureRequestsAreAnsweredAtTheUtm();
    void postureRequestBeforeAuthorizationEndsIt();
    void everyKindOfAuthorizationGetsItsTunnel_data();
    void everyKindOfAuthorizationGetsItsTunnel();
    void unreachableDataPortBacksOffThenFails();
    void burstOfTunnelObjectsBuildsOnlyTheNewest_data();
    void burstOfTunnelObjectsBuildsOnlyTheNewest();
    void dataServerWithoutTheUtmsKeyIsRefused();

private:
    bool startService(QString const& deviceVpnHost = {});
    // The UTM answers "version" without update and "authorize" with the connection type.
    bool startUtm(QString const& connectionType);
    // The certificate the agent sent in its "tunnel_tls", null when none came.
    QSslCertificate agentCertificate();
    // The data peer in the UTM's namespace, trusting only the certificate. It presents a
    // self-signed certificate over the test UTM's key, as the agent accepts only that key on the
    // data port, or with ownKey a self-signed certificate of its own.
    bool startDataPeer(QSslCertificate const& trusted, QStringList const& extra = {}, bool ownKey = false);
    // Authorizes, hands the agent's certificate to a data peer and the tunnel object to the agent.
    bool authorizeWithTunnel(QStringList const& peerOptions = {});
    std::optional<QJsonObject> waitForState(int state, int timeoutMs = 15000);

    lab::NetnsPair pair;
    utmlab::Lab lab;
    lab::NetworkSnapshot untouched;
    QTemporaryDir folder;
    QString dataCertificatePath; // self-signed, over the test UTM's key
    QString dataKeyPath;
    std::unique_ptr<lab::TlsDataPeer> peer;
    std::unique_ptr<TestUtm> utm;
    std::unique_ptr<lab::ServiceProcess> service;
    std::unique_ptr<lab::ChannelClient> client;
    std::unique_ptr<KerberosRealm> realm;
    qsizetype seen = 0;
};

void TestTlsEndToEnd::initTestCase()
{
    pair = lab::NetnsPair::current();
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(folder.isValid());
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
    utmlab::addHostBehindUtm(pair.utm, HostBehindUtm);
    if (QTest::currentTestFailed())
        return;
    dataKeyPath = folder.filePath("utm-key.pem");
    dataCertificatePath = folder.filePath("data-port.pem");
    QFile key(dataKeyPath);
    QVERIFY(key.open(QIODevice::WriteOnly) && key.write(lab.fixedName.key.toPem()) > 0);
    key.close();
    QCOMPARE(QProcess::execute("openssl", {"req", "-x509", "-new", "-key", dataKeyPath, "-subj", "/CN=" + DataPeerHost,
                                           "-addext", "subjectAltName=DNS:" + DataPeerHost, "-days", "1", "-out",
                                           dataCertificatePath}),
             0);
    untouched = lab::NetworkSnapshot::take();
}

void TestTlsEndToEnd::cleanup()
{
    if (service && QTest::currentTestFailed()) {
        qWarning().noquote() << "service log:\n" << service->log();
        if (peer)
            qWarning().noquote() << "data peer:\n" << peer->lines().join('\n');
    }
    client.reset();
    service.reset();
    utm.reset();
    peer.reset();
}

bool TestTlsEndToEnd::startService(QString const& deviceVpnHost)
{
    service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
    if (!deviceVpnHost.isEmpty()) {
        // An enabled Device VPN profile: the service authorizes the machine as it starts.
        service->setUserSetting("device/enabled", true);
        service->setUserSetting("device/host", deviceVpnHost);
        service->setUserSetting("device/localCertificate", lab.client.pemPath);
    }
    return lab::startServiceWithClient(*service, client, &seen);
}

bool TestTlsEndToEnd::startUtm(QString const& connectionType)
{
    utm = utmlab::startUtmInNamespace(lab.fixedName, pair.utm, QString::fromLatin1(lab::NetnsPair::UtmAddress));
    if (!utm)
        return false;
    utm->scriptAuthorized(connectionType);
    return true;
}

QSslCertificate TestTlsEndToEnd::agentCertificate()
{
    if (!QTest::qWaitFor([this] { return !utm->receivedOfType("tunnel_tls").isEmpty(); }, lab::scaledMs(10000)))
        return QSslCertificate();
    const QString text = utm->receivedOfType("tunnel_tls").constFirst().value("certificate").toString();
    return QSslCertificate(QByteArray::fromBase64(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors), QSsl::Der);
}

bool TestTlsEndToEnd::startDataPeer(QSslCertificate const& trusted, QStringList const& extra, bool ownKey)
{
    const QString pemPath = folder.filePath("agent.pem");
    QFile pem(pemPath);
    if (!pem.open(QIODevice::WriteOnly | QIODevice::Truncate) || pem.write(trusted.toPem()) < 0)
        return false;
    pem.close();
    peer = std::make_unique<lab::TlsDataPeer>(QStringLiteral(TLS_DATA_PEER), pair.utm);
    QString error;
    if (!peer->start(QStringList{"--port", QString::number(DataPeerPort), "--server-name", DataPeerHost,
                                 "--client-certificate", pemPath, "--tun", "ktlse2e", "--tun-address",
                                 PeerTunnelAddress + "/24", "--echo-port", QString::number(PeerEchoPort)}
                         + (ownKey ? QStringList{}
                                   : QStringList{"--server-certificate", dataCertificatePath, "--server-key", dataKeyPath})
                         + extra,
                     &error)) {
        qWarning().noquote() << error;
        return false;
    }
    return true;
}

bool TestTlsEndToEnd::authorizeWithTunnel(QStringList const& peerOptions)
{
    client->send(authorizeRequest());
    const QSslCertificate certificate = agentCertificate();
    if (certificate.isNull() || !startDataPeer(certificate, peerOptions))
        return false;
    utm->send(tunnelObject());
    return true;
}

std::optional<QJsonObject> TestTlsEndToEnd::waitForState(int state, int timeoutMs)
{
    return client->takeNext([state](const QJsonObject& o) { return isAuthState(o, state); }, &seen, timeoutMs);
}

void TestTlsEndToEnd::tunnelCarriesTrafficUntilUnauthorized()
{
    QVERIFY(startService());
    QVERIFY(startUtm("agent_tls"));
    client->send(authorizeRequest());
    QVERIFY(waitForState(3));

    // A fresh certificate for this authorization, named after the login.
    const QSslCertificate certificate = agentCertificate();
    QVERIFY(!certificate.isNull());
    QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{Login});
    QVERIFY(certificate.expiryDate() > QDateTime::currentDateTimeUtc());

    // The tunnel object comes before the data peer listens: the agent keeps trying, and the
    // client hears of no success (and no failure) until the data connection is up.
    utm->send(tunnelObject());
    QVERIFY(!client->waitFor([](const QJsonObject& o) { return isAuthState(o, 2) || isAuthState(o, 1); }, 1500, seen));
    QVERIFY(startDataPeer(certificate));
    const auto authorized = waitForState(2);
    QVERIFY(authorized);
    QCOMPARE(authorized->value("message").toString(), QString("Successfully authorized"));
    const QString connection = peer->waitForLine("connection");
    QVERIFY2(connection.contains("host=" + DataPeerHost) && connection.endsWith("client=" + Login),
             qPrintable(connection));

    // The device, the forwarded networks, the host route to the UTM and the DNS server.
    const QString utun = utmlab::verifyTunnelInPlace({ClientTunnelAddress, {"10.98.0.0/24", "10.97.0.0/24"}, TunnelDns});
    if (QTest::currentTestFailed())
        return;

    // Traffic to a host behind the UTM crosses the tunnel both ways.
    utmlab::verifyTrafficToHostBehindUtm(pair.utm, HostBehindUtm, EchoPort);
    if (QTest::currentTestFailed())
        return;

    // The UTM's new route list replaces the old one.
    utmlab::verifyRouteUpdate(*utm, utun, QJsonArray{"10.98.0.0/24", "10.96.0.0/16"}, "10.96.0.0/16", "10.97.0.0/24",
                              "10.98.0.0/24");
    if (QTest::currentTestFailed())
        return;

    utmlab::verifyUnauthorizedAtUtm(*client, &seen, *utm, 15000);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!peer->waitForLine("closed").isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

void TestTlsEndToEnd::tunnelEndsAndLeavesNothing_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QStringList>("peerOptions");
    QTest::newRow("the client disconnects") << "client" << QStringList{};
    QTest::newRow("the data peer ends") << "peer" << QStringList{};
    QTest::newRow("the data peer closes the connection") << "close" << QStringList{"--close-after-connect", "1000:bye"};
}

void TestTlsEndToEnd::tunnelEndsAndLeavesNothing()
{
    QFETCH(QString, ending);
    QFETCH(QStringList, peerOptions);
    QVERIFY(startService());
    QVERIFY(startUtm("agent_tls"));
    QVERIFY(authorizeWithTunnel(peerOptions));
    QVERIFY(waitForState(2));

    if (ending == "client") {
        QVERIFY(!lab::utunWithAddress(ClientTunnelAddress).isEmpty());
        client->disconnectFromService();
        QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
        QVERIFY(!peer->waitForLine("closed").isEmpty());
    } else {
        if (ending == "peer")
            peer->stop();
        const auto closed = waitForState(1);
        QVERIFY(closed);
        QCOMPARE(closed->value("message").toString(), QString("TLS connection is closed"));
        QCOMPARE(closed->value("timeout").toInteger(), qint64(1000));
        QCOMPARE(closed->value("permanent").toBool(), false);
        QTRY_VERIFY(!utm->isConnected());
        // Ended, not rebuilt: the data peer saw a single connection.
        QCOMPARE(peer->lines().filter(QRegularExpression("^connection ")).size(), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
    QVERIFY(service->isRunning());
}

void TestTlsEndToEnd::postureRequestsAreAnsweredAtTheUtm()
{
    QVERIFY(startService());
    QVERIFY(startUtm("agent_eth"));
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    QSignalSpy utmReceived(utm.get(), &TestUtm::textReceived);

    // One report with every section; those asked for are filled, the others keep their empty
    // values. The process section names only what runs.
    utm->send({{"type", "ztna"},
               {"test_list", QJsonArray{"os_type", "processes"}},
               {"proc_list", QJsonArray{"agent-service", "no-such-process"}}});
    QTRY_COMPARE(utm->receivedOfType("ztna").size(), 1);
    const QJsonObject report = utm->receivedOfType("ztna").constFirst();
    QCOMPARE(report.keys(), (QStringList{"antivirus", "firewall", "kb_list", "node_name", "operation_system",
                                          "proc_list", "reg_key_list", "service_list", "type"}));
    QCOMPARE(report.value("node_name").toString(), QHostInfo::localHostName());
    const QJsonObject os = report.value("operation_system").toObject();
    QCOMPARE(os.keys(), (QStringList{"domain", "type", "version"}));
    QVERIFY(!os.value("type").toString().isEmpty());
    QCOMPARE(os.value("version").toString(), QString());
    QCOMPARE(report.value("proc_list").toArray(), QJsonArray{"agent-service"});
    for (const char* section : {"antivirus", "firewall", "kb_list", "service_list", "reg_key_list"})
        QVERIFY2(report.value(section).toArray().isEmpty(), section);
    // Without a period that is the only one.
    utmReceived.clear();
    QVERIFY(!utmReceived.wait(700));

    // A period (in minutes; here 0.3 s) repeats the report until a request without one.
    utm->send({{"type", "ztna"}, {"period", 0.005}});
    QTRY_VERIFY_WITH_TIMEOUT(utm->receivedOfType("ztna").size() >= 4, lab::scaledMs(5000));
    for (const QJsonObject& repeated : utm->receivedOfType("ztna").mid(1)) {
        QCOMPARE(repeated.value("node_name").toString(), QHostInfo::localHostName());
        QVERIFY(repeated.value("proc_list").toArray().isEmpty());
    }
    // A tick may cross the new request; after that, a whole second without a report.
    utm->send({{"type", "ztna"}});
    bool quiet = false;
    for (int round = 0; round < 4 && !quiet; ++round) {
        utmReceived.clear();
        quiet = !utmReceived.wait(1000);
    }
    QVERIFY(quiet);

    // The session is still in place.
    QVERIFY(utm->isConnected());
    QVERIFY(!client->waitFor([](const QJsonObject& o) { return isAuthState(o, 1); }, 0, seen));
}

void TestTlsEndToEnd::postureRequestBeforeAuthorizationEndsIt()
{
    QVERIFY(startService());
    utm = utmlab::startUtmInNamespace(lab.fixedName, pair.utm, QString::fromLatin1(lab::NetnsPair::UtmAddress));
    QVERIFY(utm);
    utm->on("version", {TestUtm::Action::send({{"type", "ztna"}})});
    client->send(authorizeRequest());
    const auto failed = waitForState(1);
    QVERIFY(failed);
    QCOMPARE(failed->value("message").toString(), QString("Invalid State."));
    QCOMPARE(failed->value("timeout").toInteger(), qint64(0));
    QCOMPARE(failed->value("permanent").toBool(), false);
    QTRY_VERIFY(!utm->isConnected());
    QVERIFY(utm->receivedOfType("ztna").isEmpty());
    QVERIFY(utm->receivedOfType("authorize").isEmpty());
}

void TestTlsEndToEnd::everyKindOfAuthorizationGetsItsTunnel_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a password login of 100 characters") << "password";
    QTest::newRow("single sign-on") << "sso";
    QTest::newRow("the Device VPN") << "device";
}

// The TLS tunnel's certificate must be valid for every kind: single sign-on and the Device VPN
// have no login, and a login may be longer than a common name can be.
void TestTlsEndToEnd::everyKindOfAuthorizationGetsItsTunnel()
{
    QFETCH(QString, kind);
    const QString utmAddress = QString::fromLatin1(lab::NetnsPair::UtmAddress);
    const QString longLogin = QString(100, QLatin1Char('u'));
    QString expectedName;
    QString acceptedPrincipal;

    if (kind == "password") {
        QVERIFY(startUtm("agent_tls"));
        QVERIFY(startService());
        client->send({{"type", "authorize"}, {"utm_host", utmAddress}, {"login", longLogin}, {"password", "pw"}});
        expectedName = longLogin.left(64);
    } else if (kind == "sso") {
        if (!realm) {
            // The UTM is reached by address: its ticket is for the name its certificate carries.
            realm = std::make_unique<KerberosRealm>(QStringList{QStringLiteral("utm.kavro.local")});
            QString error;
            QVERIFY2(realm->start(&error), qPrintable(error));
        }
        // A fresh script: a challenge, then the authorization once the token is accepted.
        utm = utmlab::startUtmInNamespace(lab.fixedName, pair.utm, utmAddress);
        QVERIFY(utm);
        utm->on("version", {TestUtm::Action::send({{"type", "update"}, {"need_update", false}})});
        utm->on("sso", {TestUtm::Action::send({{"type", "sso"}, {"status", "challenge"},
                                                 {"computer_name", "utm.kavro.local"}})});
        utm->on("sso", {TestUtm::Action::invoke([this, &acceptedPrincipal] {
                            QString error;
                            const QString token = utm->receivedOfType("sso").constLast().value("token").toString();
                            acceptedPrincipal = realm->accept(token, &error);
                        }),
                        TestUtm::Action::send({{"type", "auth_state"}, {"authorized", true},
                                               {"connection_type", "agent_tls"}})});
        QVERIFY(startService());
        client->send({{"type", "sso_authorize"}, {"utm_host", utmAddress}, {"dc_domain", "corp.test"}});
        const auto challenge = client->waitForType("sso_gentoken", 10000, seen);
        QVERIFY(challenge);
        GssapiSSOAuthorization kerberos;
        QString token;
        QString error;
        // One step: this UTM authorizes without sending its mutual-authentication proof back.
        QCOMPARE(kerberos.genToken(challenge->value("utm_domain").toString(), QString(), token, error),
                 SSOAuthorization::ContinueNeeded);
        client->send({{"type", "sso_token"}, {"token", token}});
        expectedName = QSysInfo::machineHostName().left(64);
    } else {
        QVERIFY(startUtm("agent_tls"));
        QVERIFY(startService(utmAddress));
        expectedName = QStringLiteral("device.test");
    }

    const QSslCertificate certificate = agentCertificate();
    QVERIFY2(!certificate.isNull(), "no certificate in \"tunnel_tls\"");
    QCOMPARE(certificate.subjectInfo(QSslCertificate::CommonName), QStringList{expectedName});
    if (kind == "sso")
        QCOMPARE(acceptedPrincipal, QString("alice@TEST.LOCAL"));
    QVERIFY(startDataPeer(certificate));
    utm->send(tunnelObject());
    const auto up = client->takeNext(
        [&kind](const QJsonObject& o) { return kind == "device" ? lab::isDeviceState(o, 2) : isAuthState(o, 2); },
        &seen, 15000);
    QVERIFY(up);
    const QString connection = peer->waitForLine("connection");
    QVERIFY2(connection.endsWith("client=" + expectedName), qPrintable(connection));
    utmlab::verifyTunnelInPlace({ClientTunnelAddress, {"10.98.0.0/24", "10.97.0.0/24"}, TunnelDns});
    if (QTest::currentTestFailed())
        return;
    utmlab::verifyTrafficToHostBehindUtm(pair.utm, HostBehindUtm, EchoPort);
    if (QTest::currentTestFailed())
        return;

    if (kind == "device") {
        client->send({{"type", "devicevpn_config_set"},
                      {"device_vpn_config_object",
                       QJsonObject{{"localCertificate", lab.client.pemPath}, {"enabled", false}, {"host", utmAddress}}}});
        QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType("unauthorize").size(), 1, lab::scaledMs(15000));
    } else {
        utmlab::verifyUnauthorizedAtUtm(*client, &seen, *utm, 15000);
        if (QTest::currentTestFailed())
            return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

// A data port that takes the TCP connection and closes it at once, so that TLS never comes up:
// the service rebuilds the tunnel after growing pauses, a bounded number of times, then fails.
void TestTlsEndToEnd::unreachableDataPortBacksOffThenFails()
{
    const int fd = lab::socketInNamespace(pair.utm, SOCK_STREAM);
    QVERIFY(fd >= 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(DataPeerPort);
    ::inet_pton(AF_INET, lab::NetnsPair::UtmAddress, &where.sin_addr);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 16) == 0);
    QTcpServer refusing;
    QVERIFY(refusing.setSocketDescriptor(fd));
    QElapsedTimer clock;
    QList<qint64> attempts; // milliseconds after the first
    connect(&refusing, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* connection = refusing.nextPendingConnection()) {
            if (attempts.isEmpty())
                clock.start();
            attempts << clock.elapsed();
            connection->abort();
            connection->deleteLater();
        }
    });

    QVERIFY(startService());
    QVERIFY(startUtm("agent_tls"));
    client->send(authorizeRequest());
    QVERIFY(!agentCertificate().isNull());
    utm->send(tunnelObject());

    const auto failed = waitForState(1, 90000);
    QStringList attemptTimes;
    for (const qint64 at : attempts)
        attemptTimes << QString::number(at);
    const QString seenAttempts = QStringLiteral("attempts at %1 ms").arg(attemptTimes.join(' '));
    QVERIFY2(failed, qPrintable(seenAttempts));
    QCOMPARE(failed->value("message").toString(), QString("TLS connection is closed"));
    QCOMPARE(failed->value("timeout").toInteger(), qint64(1000));
    QCOMPARE(failed->value("permanent").toBool(), false);
    // The first try and five rebuilds, each after a longer pause: at most two tries in the first
    // 2.5 s (rebuilding at once would make dozens there).
    QVERIFY2(attempts.size() == 6, qPrintable(seenAttempts));
    QVERIFY2(std::count_if(attempts.cbegin(), attempts.cend(), [](qint64 at) { return at < 2500; }) <= 2,
             qPrintable(seenAttempts));
    QTRY_VERIFY(!utm->isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
    QVERIFY(service->isRunning());
}

void TestTlsEndToEnd::burstOfTunnelObjectsBuildsOnlyTheNewest_data()
{
    QTest::addColumn<int>("burst");
    QTest::addColumn<QString>("then"); // what follows the second burst
    QTest::newRow("50, then the user unauthorizes") << 50 << "unauthorize";
    QTest::newRow("300, then SIGTERM") << 300 << "SIGTERM";
}

// The UTM sends the same tunnel object many times in one burst: only the newest waiting one is
// built, so one tunnel exists, and what follows a burst (the user's "unauthorize", SIGTERM) is
// served at once instead of after a rebuild for each object.
void TestTlsEndToEnd::burstOfTunnelObjectsBuildsOnlyTheNewest()
{
    QFETCH(int, burst);
    QFETCH(QString, then);
    QVERIFY(startService());
    QVERIFY(startUtm("agent_tls"));
    client->send(authorizeRequest());
    const QSslCertificate certificate = agentCertificate();
    QVERIFY(!certificate.isNull());
    QVERIFY(startDataPeer(certificate));
    for (int i = 0; i < burst; ++i)
        utm->send(tunnelObject());
    QVERIFY(waitForState(2, 30000));
    const QStringList devices =
        lab::commandOutput("ip", {"-o", "link", "show", "type", "tun"}).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(devices.size() == 1, qPrintable(devices.join('\n')));

    // Another burst while the tunnel is up, and at once the user's "unauthorize" or SIGTERM.
    for (int i = 0; i < burst; ++i)
        utm->send(tunnelObject());
    // The burst reaches the service before the request does; nothing reports its arrival.
    lab::quietPeriod(300);
    if (then == "SIGTERM") {
        service->sendSignal(SIGTERM);
        QVERIFY2(service->waitForFinished(lab::scaledMs(5000)), "SIGTERM waited for the rebuilds of the burst");
        QCOMPARE(service->exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType("unauthorize").size(), 1, lab::scaledMs(5000));
        QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
        return;
    }
    client->send({{"type", "unauthorize"}});
    const auto unauthorized = waitForState(0, 5000);
    QVERIFY2(unauthorized, "the unauthorization waited for the rebuilds of the burst");
    QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType("unauthorize").size(), 1, lab::scaledMs(15000));
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(5000));
}

// Whoever answers on the data port must hold the key the control channel's UTM proved it holds:
// a self-signed certificate of another key gets no tunnel, and the refusal names the verdict.
void TestTlsEndToEnd::dataServerWithoutTheUtmsKeyIsRefused()
{
    QVERIFY(startService());
    QVERIFY(startUtm("agent_tls"));
    client->send(authorizeRequest());
    const QSslCertificate certificate = agentCertificate();
    QVERIFY(!certificate.isNull());
    QVERIFY(startDataPeer(certificate, {}, true));
    utm->send(tunnelObject());
    QTRY_VERIFY_WITH_TIMEOUT(service->log().contains("Error client connection: server certificate: self-signed certificate"),
                             10000);
    QVERIFY(!client->waitFor([](const QJsonObject& o) { return isAuthState(o, 2); }, 1000, seen));
    QVERIFY2(peer->waitForLine("connection", 100).isEmpty(), qPrintable(peer->lines().join('\n')));
    client->send({{"type", "unauthorize"}});
    QTRY_COMPARE_WITH_TIMEOUT(lab::NetworkSnapshot::take(), untouched, lab::scaledMs(10000));
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestTlsEndToEnd>(argc, argv);
}

#include "test_tls_e2e.moc"
