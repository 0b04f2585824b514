// The real agent-service against the test UTM, driven through "/tmp/Kavro" like the desktop
// client drives it: authorization kinds, failures, fail-over and unauthorization.
#include "AgentServiceChannel.h"
#include "DnsmasqServer.h"
#include "GssapiSSOAuthorization.h"
#include "KerberosRealm.h"
#include "LabTestMain.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "TunnelChecks.h"
#include "UTMAuthorization.h"
#include "WireguardPeer.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTest>

#include <optional>

using Action = TestUtm::Action;
using utmlab::startUtm;

namespace {

// cleanup() searches the service's log for exactly this text, so it has to be something no
// ordinary log line contains. A case that sent another password would slip past that check.
const QString Password = QStringLiteral("Pa55-very-secret");
// The answer to "version" that lets the dialogue go on to "authorize" or "sso". Cases that script
// the UTM by hand queue it first; without it the service would still be waiting for word about an
// update.
const QJsonObject noUpdate{{"type", "update"}, {"need_update", false}};

// The login is fixed to "alice" because cases compare it in what the UTM receives. The host may
// also be a domain with SRV records or a plain address, as the SRV and WireGuard cases use it.
QJsonObject authorizeRequest(const QString& host = utmlab::UtmHost, const QString& password = Password)
{
    return {{"type", "authorize"}, {"utm_host", host}, {"login", "alice"}, {"password", password}};
}

// With the default "agent_eth" the session is complete at once. With "agent_udp" the service first
// asks the UTM for a WireGuard tunnel and reports success after that.
QJsonObject authorized(const QString& connectionType = QStringLiteral("agent_eth"))
{
    return {{"type", "auth_state"}, {"authorized", true}, {"connection_type", connectionType}};
}

// The authorized answer, its "message" filled so that the whole text has `bytes` bytes.
QString authorizedOfSize(qint64 bytes)
{
    QJsonObject padded = authorized();
    padded.insert("message", "");
    // The size with an empty message is measured first, because each 'x' added later is one byte
    // in UTF-8 and needs no JSON escape. Here the base is 82 bytes, so a request for 1000 bytes
    // gets 918 times 'x'. Sizes below the base cannot be reached; the caller compares the final
    // size.
    const qsizetype base = QJsonDocument(padded).toJson(QJsonDocument::Compact).size();
    padded.insert("message", QString(bytes - base, QLatin1Char('x')));
    return QString::fromUtf8(QJsonDocument(padded).toJson(QJsonDocument::Compact));
}

// The peak resident memory of a process in KiB (VmHWM), -1 when unknown.
qint64 peakResidentKiB(qint64 pid)
{
    // VmHWM is a high-water mark that does not fall when memory is freed. The difference of two
    // readings therefore shows a short peak between them, even if the service has released the
    // memory by the second one.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For the line "VmHWM:   20480 kB", mid(6) drops the label, trimmed() the padding, and the
        // first word of "20480 kB" gives 20480.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// Each case sends client requests to a service process of its own; the service dials the test UTM,
// which replies from a script queued per message type. The service's messages pile up in
// client->received, and `seen` marks how far a case has read. Scripts have to be queued before the
// request that sets the dialogue going. Cases check both ends: what the client was told and what
// the UTM received.
class TestUserSessionEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passwordAuthorizationAndUnauthorization();
    void refusedPassword_data();
    void refusedPassword();
    void secondFactorRoundTrip();
    void singleSignOn();
    void kerberosTicketOnlyForTheUtm_data();
    void kerberosTicketOnlyForTheUtm();
    void utmEndsTheConnection_data();
    void utmEndsTheConnection();
    void srvHostsWithDeadFirstHost();
    void srvHostsWithSilentFirstHost();
    void tlsRefusedOn443();
    void cancelWhileAuthorizing();
    void clientDisconnectUnauthorizesAtUtm();
    void restartAfterResetUnauthorizesAtUtm();
    void pongTimeout();
    void updateDemandHandsOver();
    void updateFailureIsReported();
    void textsFollowClientLocale();
    void wireguardTunnel();
    void oversizedUtmMessage_data();
    void oversizedUtmMessage();

private:
    // The next "auth_state" with the state from the read position on; moves the position past it.
    std::optional<QJsonObject> waitForState(int state, int timeoutMs = 10000);
    bool connectClient();
    // SRV names two hosts; the first (at that address) fails five tries, then the second authorizes.
    void authorizesAtSecondSrvHost(const QString& firstHostAddress, int timeoutMs);

    // Filled once by initTestCase() and shared by the cases: the certificates the test UTMs
    // present, and the authority that issues further ones, as for gw2.corp.test.
    utmlab::Lab lab;
    // One process per case, started by init() and released by cleanup(), so a case does not meet
    // the session, the locale or the log of the one before it.
    std::unique_ptr<lab::ServiceProcess> service;
    std::unique_ptr<lab::ChannelClient> client;
    // Index in client->received of the first message not yet read. waitForState() moves it
    // forward; waitForType() gets it by value and leaves it alone, so cases that wait twice for
    // the same type work out the second start themselves.
    qsizetype seen = 0;
};

void TestUserSessionEndToEnd::initTestCase()
{
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    KAVRO_REQUIRE(lab::hasProgram("dnsmasq"), "dnsmasq");
    // The name goes into the lab's second identity, lab.fixedName. wireguardTunnel() presents that
    // certificate because it connects by address, where no host name could match.
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
}

void TestUserSessionEndToEnd::init()
{
    // QtTest calls init() before every data row too, so each row of a data-driven case also starts
    // with a new process and an empty log.
    service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
    QVERIFY2(service->start(), service->log().constData());
    QVERIFY(connectClient());
}

bool TestUserSessionEndToEnd::connectClient()
{
    // A new client has an empty list of received messages, so the read position has to go back to
    // zero with it. The old position could point past the end of the new list.
    client = std::make_unique<lab::ChannelClient>();
    seen = 0;
    if (!lab::connectAndAwaitGreeting(*client))
        return false;
    // The greeting is marked as read, so a later waitForState() finds what the case itself
    // provoked and not the state reported on connecting. The greeting stays in client->received
    // for a case that wants to look at it.
    seen = client->received.size();
    return true;
}

void TestUserSessionEndToEnd::cleanup()
{
    // The log is searched after a passing case only; after a failure it is printed instead, to
    // help explain the failure. `service` is null when the case ended before init() made one.
    if (service && !QTest::currentTestFailed()) {
        // Passwords and tokens never reach the service's log, even with debug output on.
        const QByteArray log = service->log();
        QVERIFY2(!log.contains(Password.toUtf8()), "password in the log");
        // The prefix covers both tokens that singleSignOn() sends, "KERBEROS-TOKEN-1" and
        // "KERBEROS-TOKEN-2".
        QVERIFY2(!log.contains("KERBEROS-TOKEN"), "token in the log");
        QVERIFY2(!log.contains("SESSION-TOKEN"), "session token in the log");
        // This binds new cases as well: each has to bring the service to log under this category,
        // so a case that never starts an authorization would fail here.
        QVERIFY2(log.contains("kavroUTMAuthorization"), "the dialogue logged nothing: the check above proves nothing");
    } else if (service) {
        qWarning().noquote() << "service log:\n" << service->log();
    }
    // The client goes first, while the service it talks to still runs, the reverse of the order in
    // which init() made them.
    client.reset();
    service.reset();
}

std::optional<QJsonObject> TestUserSessionEndToEnd::waitForState(int state, int timeoutMs)
{
    // Messages that do not match are passed over for good, so states have to be awaited in the
    // order they are sent. The numbers used here are 0 unauthorized, 1 error, 2 authorized, 3 in
    // progress and 4 waiting for the second factor. Waiting for 2 right after a request skips the
    // 3 before it; a wait for 3 afterwards would need a new attempt.
    return client->takeNext([state](const QJsonObject& o) { return lab::isAuthState(o, state); }, &seen, timeoutMs);
}

void TestUserSessionEndToEnd::passwordAuthorizationAndUnauthorization()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized("agent_eth", "https://welcome.test/hi");

    // With no session to end, the request is still answered with state 0, so a client that asks is
    // not left waiting.
    client->send({{"type", "unauthorize"}});
    auto already = waitForState(0);
    QVERIFY(already);
    QCOMPARE(already->value("message").toString(), QString("Already unauthorized"));

    client->send(authorizeRequest());
    client->send(authorizeRequest()); // ignored while the first runs
    auto started = waitForState(3);
    QVERIFY(started);
    QCOMPARE(started->value("message").toString(), QString("Authorization process started"));
    auto done = waitForState(2);
    QVERIFY(done);
    QCOMPARE(done->value("message").toString(), QString("Successfully authorized"));
    QVERIFY(client->waitFor([](const QJsonObject& o) {
        return o.value("subject").toString() == "welcome_url" && o.value("value").toString() == "https://welcome.test/hi";
    }));
    int processing = 0;
    // The count covers everything received since the connection, not just what lies behind the
    // read position, because a second "in progress" could have arrived anywhere. Exactly one shows
    // that the repeated request started nothing.
    for (const QJsonObject& o : client->received)
        processing += lab::isAuthState(o, 3);
    QCOMPARE(processing, 1);

    // What the UTM receives, byte for byte.
    QCOMPARE(utm->received().value(0), QString("{\"build\":652,\"major\":20,\"minor\":1,\"os\":\"macos\",\"type\":\"version\"}\n"));
    // "server_address" is the address the service connected to, not the host name the client asked
    // for. The keys stand in alphabetical order because QJsonObject keeps them sorted, and each
    // message ends with a line feed.
    QCOMPARE(utm->received().value(1), QString("{\"login\":\"alice\",\"password\":\"" + Password
                                               + "\",\"server_address\":\"127.0.0.2\",\"type\":\"authorize\"}\n"));
    QCOMPARE(utm->lastAlpn(), QByteArray("mqtt"));

    utmlab::verifyUnauthorizedAtUtm(*client, &seen, *utm, 10000);
}

void TestUserSessionEndToEnd::refusedPassword_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("timeout");
    QTest::addColumn<bool>("permanent");
    // The UTM gives the waiting time in seconds and the client gets milliseconds: 30 becomes
    // 30000.
    QTest::newRow("wrong password")
        << QJsonObject{{"type", "auth_state"}, {"authorized", false}, {"message", "Wrong login or password"}, {"timeout", 30}}
        << "Wrong login or password" << qint64(30000) << false;
    // Without a "timeout" the client gets 0, so `permanent` is what tells it that another try is
    // pointless.
    QTest::newRow("locked for good")
        << QJsonObject{{"type", "auth_state"}, {"authorized", false}, {"permanent", true}, {"message", "User is blocked"}}
        << "User is blocked" << qint64(0) << true;
}

void TestUserSessionEndToEnd::refusedPassword()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, message);
    QFETCH(qint64, timeout);
    QFETCH(bool, permanent);
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::send(answer)});
    // Answers are queued per message type and used up one by one. The first "authorize" takes the
    // refusal above and the second one takes this success, so the order of these calls matters.
    utm->scriptAuthorized(); // for the retry below

    client->send(authorizeRequest());
    auto error = waitForState(1);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(), message);
    QCOMPARE(error->value("timeout").toInteger(), timeout);
    QCOMPARE(error->value("permanent").toBool(), permanent);

    // The session stays usable: a new request starts over.
    client->send(authorizeRequest());
    // The read position is already past the error, so this state 3 has to belong to a new attempt
    // and not to the refused one.
    QVERIFY(waitForState(3));
    QVERIFY(waitForState(2));
}

void TestUserSessionEndToEnd::secondFactorRoundTrip()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::send({{"type", "2fa_required"}, {"session_id", "s-1"}, {"message", "Code from the app"}})});
    utm->on("2fa_code", {Action::send(authorized())});

    // Nothing has been started yet, so there is no dialogue this code could belong to. The count
    // of one "2fa_code" at the UTM further down shows that it was not kept and sent later.
    client->send({{"type", "2fa_code"}, {"2fa_code", "000000"}}); // not waiting: dropped
    client->send(authorizeRequest());
    auto asking = waitForState(4);
    QVERIFY(asking);
    QCOMPARE(asking->value("message").toString(), QString("2FA checking"));
    auto control = client->waitFor([](const QJsonObject& o) { return o.value("subject").toString() == "2fa_required"; });
    QVERIFY(control);
    QCOMPARE(control->value("value").toString(), QString("initial"));
    QCOMPARE(control->value("payload").toObject().value("message").toString(), QString("Code from the app"));

    client->send({{"type", "2fa_code"}, {"2fa_code", "424242"}});
    QVERIFY(waitForState(2));
    const QList<QJsonObject> codes = utm->receivedOfType("2fa_code");
    QCOMPARE(codes.size(), 1);
    // The client sends the code alone; the service adds the login from the request and the
    // session_id from the UTM's question.
    QCOMPARE(codes.first(), (QJsonObject{{"type", "2fa_code"}, {"login", "alice"}, {"2fa_code", "424242"}, {"session_id", "s-1"}}));
}

void TestUserSessionEndToEnd::singleSignOn()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    // Each of these calls answers one "sso" message in turn: the opening request gets the
    // challenge, the first token gets "in_progress", and the second token gets two messages at
    // once, a second-factor request and the success.
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "challenge"}, {"computer_name", "utm.test"}})});
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "in_progress"}, {"session_token", "SESSION-TOKEN"},
                                  {"access_token", "ACCESS"}})});
    utm->on("sso", {Action::send({{"type", "2fa_required"}, {"session_id", "x"}}), Action::send(authorized())});

    client->send({{"type", "sso_authorize"}, {"utm_host", utmlab::UtmHost}, {"dc_domain", "corp.test"}});
    QVERIFY(waitForState(3));
    // The challenge carries the UTM's name and no access token, since the client's first token is
    // made for a name alone. The later request carries the access token to continue with.
    auto challenge = client->waitForType("sso_gentoken", 10000, seen);
    QVERIFY(challenge);
    QCOMPARE(challenge->value("utm_domain").toString(), QString("utm.test"));
    QCOMPARE(challenge->value("access_token").toString(), QString());
    // waitForType() did not move the read position, so a second wait from `seen` would find the
    // same challenge again. The start is set just behind it instead.
    const qsizetype afterChallenge = client->received.indexOf(*challenge) + 1;
    client->send({{"type", "sso_token"}, {"token", "KERBEROS-TOKEN-1"}});
    auto progress = client->waitForType("sso_gentoken", 10000, afterChallenge);
    QVERIFY(progress);
    QCOMPARE(progress->value("access_token").toString(), QString("ACCESS"));
    client->send({{"type", "sso_token"}, {"token", "KERBEROS-TOKEN-2"}});
    QVERIFY(waitForState(2));

    // A single-sign-on session does not pass the second-factor request on.
    for (const QJsonObject& o : client->received)
        QVERIFY(o.value("subject").toString() != "2fa_required");
    const QList<QJsonObject> sso = utm->receivedOfType("sso");
    QCOMPARE(sso.size(), 3);
    // Until the UTM has handed out a session token, the field is sent as JSON null and not left
    // out. The token from "in_progress" then goes along with the next message.
    QCOMPARE(sso.at(1).value("session_token"), QJsonValue(QJsonValue::Null));
    QCOMPARE(sso.at(2).value("session_token").toString(), QString("SESSION-TOKEN"));
    QCOMPARE(sso.at(2).value("token").toString(), QString("KERBEROS-TOKEN-2"));
}

void TestUserSessionEndToEnd::kerberosTicketOnlyForTheUtm_data()
{
    QTest::addColumn<QString>("computerName");
    QTest::newRow("the UTM's own name") << "utm.test";
    QTest::newRow("another service of the realm") << "mail.test";
}

// With a real KDC: the user's ticket is made for the UTM connected to and proves itself both
// ways; a ticket for another service of the realm is never asked for.
void TestUserSessionEndToEnd::kerberosTicketOnlyForTheUtm()
{
    QFETCH(QString, computerName);
    // The realm knows both services, so the KDC could well make a ticket for mail.test. A refusal
    // in that row therefore comes from the service and not from a missing principal.
    KerberosRealm realm({QString::fromLatin1(KerberosRealm::ServiceHost), QStringLiteral("mail.test")});
    QString error;
    QVERIFY2(realm.start(&error), qPrintable(error));
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    QString accepted;
    utm->on("version", {Action::send(noUpdate)});
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "challenge"}, {"computer_name", computerName}})});
    // This answer cannot be scripted ahead, because the reply depends on the token just received.
    // The realm checks the token, `accepted` keeps the user's name for the comparison below, and
    // the reply goes back as the access token that proves the UTM to the client.
    utm->on("sso", {Action::invoke([&] {
                        QString reply;
                        const QString token = utm->receivedOfType("sso").constLast().value("token").toString();
                        accepted = realm.accept(token, &error, &reply);
                        utm->send({{"type", "sso"}, {"status", "in_progress"}, {"session_token", "S"}, {"access_token", reply}});
                    })});
    utm->on("sso", {Action::send(authorized())});

    client->send({{"type", "sso_authorize"}, {"utm_host", utmlab::UtmHost}, {"dc_domain", "TEST.LOCAL"}});
    QVERIFY(waitForState(3));
    if (computerName != QLatin1String(KerberosRealm::ServiceHost)) {
        const auto refused = waitForState(1);
        QVERIFY(refused);
        QCOMPARE(refused->value("message").toString(),
                 "The UTM asked for a Kerberos ticket for another service (\"" + computerName + "\"); single sign-on refused");
        for (const QJsonObject& o : client->received)
            QVERIFY(o.value("type").toString() != "sso_gentoken");
        // A single "sso" message at the UTM shows that the dialogue stopped at the challenge,
        // before a token could be asked of the client or sent.
        QCOMPARE(utm->receivedOfType("sso").size(), 1); // the request; no token followed
        return;
    }
    // The test takes the desktop client's part here: it makes the tokens with the real GSSAPI code
    // from what the service passes on.
    GssapiSSOAuthorization kerberos;
    auto challenge = client->waitForType("sso_gentoken", 10000, seen);
    QVERIFY(challenge);
    QString token;
    // The first step ends with ContinueNeeded and not Complete, because the other side still has
    // to prove itself with a reply.
    QCOMPARE(kerberos.genToken(challenge->value("utm_domain").toString(), QString(), token, error),
             SSOAuthorization::ContinueNeeded);
    const qsizetype afterChallenge = client->received.indexOf(*challenge) + 1;
    client->send({{"type", "sso_token"}, {"token", token}});
    auto proof = client->waitForType("sso_gentoken", 10000, afterChallenge);
    QVERIFY(proof);
    QCOMPARE(accepted, QStringLiteral("alice@TEST.LOCAL"));
    QString none;
    QCOMPARE(kerberos.genToken(QString(), proof->value("access_token").toString(), none, error), SSOAuthorization::Complete);
    // The client's side is complete by now, but the third "sso" message still has to be sent: it
    // is what the scripted success answers.
    client->send({{"type", "sso_token"}, {"token", none}});
    QVERIFY(waitForState(2));
}

void TestUserSessionEndToEnd::utmEndsTheConnection_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("timeout");
    // A normal close passes the UTM's reason on and asks for a wait of 2000 ms. The other two rows
    // give the general text and 1000 ms, and the reason "policy" does not reach the client.
    QTest::newRow("normal close") << Action::close(QWebSocketProtocol::CloseCodeNormal, "Session ended by admin")
                                  << "Unauthorized successfully: Session ended by admin" << qint64(2000);
    QTest::newRow("close with an error") << Action::close(QWebSocketProtocol::CloseCodePolicyViolated, "policy")
                                         << "Unsanctioned disconnect" << qint64(1000);
    QTest::newRow("bad JSON") << Action::sendRaw("{not json") << "Unsanctioned disconnect" << qint64(1000);
}

void TestUserSessionEndToEnd::utmEndsTheConnection()
{
    QFETCH(Action, action);
    QFETCH(QString, message);
    QFETCH(qint64, timeout);
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    // The action is carried out by hand and not scripted, because it has to hit a session that is
    // already authorized.
    if (action.kind == Action::Kind::Close)
        utm->close(action.closeCode, action.closeReason);
    else
        utm->sendRaw(action.raw);
    auto error = waitForState(1);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(), message);
    QCOMPARE(error->value("timeout").toInteger(), timeout);
    // Here the service ends the connection itself, with the code for a protocol error. The
    // client's error may arrive before the UTM has seen the close, so the comparison is retried.
    if (action.kind == Action::Kind::SendRaw)
        QTRY_COMPARE(utm->lastCloseCode(), int(QWebSocketProtocol::CloseCodeProtocolError));
}

void TestUserSessionEndToEnd::srvHostsWithDeadFirstHost()
{
    // This address refuses connections at once, so five failed tries pass quickly and 20 s are
    // ample.
    authorizesAtSecondSrvHost(utmlab::DeadAddress, 20000);
}

// The first host's packets vanish without an answer (a neighbour that never replies), as behind a
// firewall that drops them: each try on it ends at the connect time-out, and after its five tries
// the second host authorizes.
void TestUserSessionEndToEnd::srvHostsWithSilentFirstHost()
{
    const QString silentAddress = QStringLiteral("10.203.0.2");
    QByteArray output;
    // The address lies in the subnet of ksilent0, so packets are routed there. The permanent
    // neighbour entry spares the kernel the address resolution, whose failure would be reported as
    // an unreachable host and end a try early. The link needs its address and has to be up before
    // the entry is made.
    for (const QStringList& command : {QStringList{"link", "add", "ksilent0", "type", "veth", "peer", "name", "ksilent1"},
                                       QStringList{"addr", "add", "10.203.0.1/24", "dev", "ksilent0"},
                                       QStringList{"link", "set", "ksilent0", "up"},
                                       QStringList{"link", "set", "ksilent1", "up"},
                                       QStringList{"neigh", "replace", silentAddress, "lladdr", "02:00:00:00:20:03",
                                                   "dev", "ksilent0", "nud", "permanent"}})
        QVERIFY2(lab::run("ip", command, &output), output.constData());
    // Deleting one end of a veth pair removes the other with it.
    const auto removeLink = qScopeGuard([] { lab::run("ip", {"link", "del", "ksilent0"}); });

    // Five tries of a 1 s probe and a 5 s connect; a try without the bound lasts over a minute.
    authorizesAtSecondSrvHost(silentAddress, 60000);
}

void TestUserSessionEndToEnd::authorizesAtSecondSrvHost(const QString& firstHostAddress, int timeoutMs)
{
    const lab::NetnsPair pair = lab::NetnsPair::current();
    lab::DnsmasqServer dns;
    // Both records name port 443 and have weight 50; the priorities 10 and 20 decide that gw1 is
    // tried before gw2. The name server runs on the UTM's side of the namespace pair and answers
    // for corp.test from these lines alone.
    QVERIFY(dns.start(pair.utm, "listen-address=" + QByteArray(lab::NetnsPair::UtmAddress) + "\n"
                                "local=/corp.test/\n"
                                "srv-host=_kavro-client._tcp.corp.test,gw1.corp.test,443,10,50\n"
                                "srv-host=_kavro-client._tcp.corp.test,gw2.corp.test,443,20,50\n"
                                "host-record=gw1.corp.test," + firstHostAddress.toLatin1() + "\n"
                                "host-record=gw2.corp.test," + utmlab::SecondAddress.toLatin1() + "\n"));
    // The service checks the certificate against the host the SRV record names and not against
    // corp.test, so the second host needs a certificate of its own.
    const TestPki::Issued gw2 = lab.pki.issue("gw2.corp.test", {"DNS:gw2.corp.test"});
    auto utm = startUtm(gw2, utmlab::SecondAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();

    client->send(authorizeRequest("corp.test"));
    QVERIFY(waitForState(2, timeoutMs));
    QStringList servers;
    for (const QJsonObject& o : client->received) {
        if (o.value("type").toString() == "auth_server")
            servers << o.value("message").toString();
    }
    // The service announces the host at every try, so the list shows the whole course: five tries
    // on gw1, then one on gw2.
    QCOMPARE(servers, QStringList({"gw1.corp.test", "gw1.corp.test", "gw1.corp.test", "gw1.corp.test",
                                   "gw1.corp.test", "gw2.corp.test"}));
    // Failing over is no error for the client: as long as another host is left, no state 1 is
    // sent.
    for (const QJsonObject& o : client->received)
        QVERIFY(!lab::isAuthState(o, 1));
}

void TestUserSessionEndToEnd::tlsRefusedOn443()
{
    // The last argument makes the UTM refuse TLS on port 443. The service then moves to port 14765
    // on the same host, which is the one port that sees a WebSocket.
    auto utm = startUtm(lab.server, utmlab::UtmAddress, true);
    QVERIFY(utm);
    utm->scriptAuthorized();
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    QCOMPARE(utm->websocketPorts(), QList<quint16>{14765});
    QCOMPARE(utm->lastAlpn(), QByteArray("mqtt"));
}

void TestUserSessionEndToEnd::cancelWhileAuthorizing()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)}); // and no answer to "authorize"
    client->send(authorizeRequest());
    QVERIFY(waitForState(3));
    // The request has to be at the UTM before the cancel is sent; otherwise the case might cancel
    // while still connecting and not in the middle of the dialogue.
    QTRY_COMPARE(utm->receivedOfType("authorize").size(), 1);
    client->send({{"type", "unauthorize"}});
    auto canceled = waitForState(0);
    QVERIFY(canceled);
    QCOMPARE(canceled->value("message").toString(), QString("Authorization canceled"));
    QTRY_VERIFY(!utm->isConnected());
    QVERIFY(utm->receivedOfType("unauthorize").isEmpty()); // never authorized
}

void TestUserSessionEndToEnd::clientDisconnectUnauthorizesAtUtm()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
    // The client leaves without sending "unauthorize". The service has to notice the lost
    // connection and end the session at the UTM on its own.
    client->disconnectFromService();
    QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
    QTRY_VERIFY(!utm->isConnected());

    // The next client finds the session unauthorized.
    QVERIFY(connectClient());
    // The state is part of the greeting, and connectClient() has already moved the read position
    // past that. The whole list is searched for this reason; waitForState(0) would wait for a
    // further message.
    bool unauthorized = false;
    for (const QJsonObject& o : client->received)
        unauthorized |= lab::isAuthState(o, 0);
    QVERIFY(unauthorized);
}

// A reset of the stored configuration restarts the service; the authorized session still ends
// as at a stop, so the UTM hears "unauthorize".
void TestUserSessionEndToEnd::restartAfterResetUnauthorizesAtUtm()
{
    const QJsonObject configuration{
        {"gui_client_options", QJsonObject{{"deny_save_profile_password", false}, {"deny_create_profiles", false}}},
        {"profiles", QJsonArray{QJsonObject{
        {"id", "{6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b}"},
        {"name", "Office"},
        {"source", "json"},
        {"profile_options", QJsonObject{{"autoselect", true}, {"autoconnect", false}, {"read_only", false}}},
        {"data", QJsonObject{{"type", "password"}, {"server", "utm.corp.test"}, {"login", "bob"}}}}}}};
    // Replies to configuration requests carry a numeric "message_type" and no state. The wait
    // moves the shared read position, so the replies have to be awaited in the order they come: 11
    // after storing (7), 12 after the reset (8).
    const auto reply = [this](int messageType) {
        return client->takeNext([messageType](const QJsonObject& o) { return o.value("message_type").toInt() == messageType; },
                                &seen, lab::scaledMs(10000));
    };
    client->send({{"message_type", 7}, {"message", configuration}});
    const auto stored = reply(11);
    QVERIFY(stored);
    QCOMPARE(stored->value("message").toString(), QString("OK"));

    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));

    client->send({{"message_type", 8}});
    const auto reset = reply(12);
    QVERIFY(reset);
    QCOMPARE(reset->value("message").toString(), QString("OK"));
    // The process under test ends with code 0 after the reset, and nothing in this case starts it
    // again.
    QVERIFY(service->waitForFinished(lab::scaledMs(10000)));
    QCOMPARE(service->exitCode(), 0);
    // The message may still lie in the UTM's socket when the service has already ended, so the
    // check keeps the event loop running until it is read.
    QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
}

void TestUserSessionEndToEnd::pongTimeout()
{
    // A UTM that hangs right after the upgrade never answers the first ping: the next ping tick
    // (30 s) ends the authorization.
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    // The UTM freezes as soon as the WebSocket is up, before a script could answer "version". No
    // answers are queued for the same reason.
    connect(utm.get(), &TestUtm::websocketConnected, utm.get(), [&utm] { utm->freeze(); });
    client->send(authorizeRequest());
    // The limit of 45 s leaves 15 s beyond the ping tick for connecting and for a slow machine.
    auto error = waitForState(1, 45000);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(), QString("UTM pong response timeout has expired"));
    QCOMPARE(error->value("timeout").toInteger(), qint64(1000));
}

void TestUserSessionEndToEnd::updateDemandHandsOver()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    TestUtm* utmPointer = utm.get();
    // Both actions answer the one "version" message, in this order. HTTP answers are held back
    // before the demand goes out, so the download stays open long enough to be seen and cancelled.
    utm->on("version", {Action::invoke([utmPointer] { utmPointer->holdHttpAnswers(true); }),
                        Action::send({{"type", "update"}, {"need_update", true}, {"download_url", "/pkg/agent.deb"}})});
    client->send(authorizeRequest());
    QVERIFY(waitForState(3));
    // The first state 3 reports the start of the authorization, the second one the download. Two
    // waits are needed because both have the same number.
    auto downloading = waitForState(3);
    QVERIFY(downloading);
    QCOMPARE(downloading->value("message").toString(), QString("Agent is being updated, installer is downloading..."));
    // The download goes to the UTM the service is connected to, with the path from the demand, and
    // is recorded in the same list as the earlier probe. That is why the last entry is the one
    // examined.
    QTRY_VERIFY(!utm->probes().isEmpty() && utm->probes().last().path == "/pkg/agent.deb");
    QCOMPARE(utm->probes().last().host, QString("utm.test"));

    client->send(authorizeRequest()); // ignored while the update runs
    // A second request must start neither a new authorization nor a second report while the update
    // runs. No event marks the absence of an answer, so the case listens for 500 ms.
    QVERIFY(client->staysSilent(500));
    client->send({{"type", "unauthorize"}});
    auto canceled = waitForState(0);
    QVERIFY(canceled);
    QCOMPARE(canceled->value("message").toString(), QString("Agent update canceled"));
}

void TestUserSessionEndToEnd::updateFailureIsReported()
{
    // The UTM serves an empty file as the package: the update fails and the session is usable.
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send({{"type", "update"}, {"need_update", true}, {"download_url", "/pkg/agent.deb"}})});
    // Queued behind the update demand, this serves the second attempt: its "version" gets no
    // demand any more and the authorization goes through.
    utm->scriptAuthorized();
    client->send(authorizeRequest());
    auto failed = waitForState(1, 15000);
    QVERIFY(failed);
    // The text after this prefix gives the reason in words that may vary, so it is not compared.
    QVERIFY2(failed->value("message").toString().startsWith("Agent update failed: "),
             qPrintable(failed->value("message").toString()));
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
}

void TestUserSessionEndToEnd::textsFollowClientLocale()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    // The locale has to be set before the request, so that the texts of this session already
    // follow it.
    client->send({{"type", "client_locale"}, {"locale", "ru_RU"}});
    client->send(authorizeRequest());
    auto done = waitForState(2);
    QVERIFY(done);
    QCOMPARE(done->value("message").toString(), QString::fromUtf8("Авторизация выполнена успешно"));
    utm->close(QWebSocketProtocol::CloseCodeNormal, "bye");
    auto closed = waitForState(1);
    QVERIFY(closed);
    // The service translates its own part of the text; the reason "bye" comes from the UTM and
    // stays as it was sent.
    QCOMPARE(closed->value("message").toString(), QString::fromUtf8("Разавторизация прошла успешно: bye"));
}

void TestUserSessionEndToEnd::wireguardTunnel()
{
    // The UTM in its own namespace, reached by address, with a real WireGuard peer beside it.
    const lab::NetnsPair pair = lab::NetnsPair::current();
    const QString utmAddress = QString::fromLatin1(lab::NetnsPair::UtmAddress);
    // The request names an address, so the UTM presents the certificate with the fixed peer name
    // and not one for a host.
    auto utm = utmlab::startUtmInNamespace(lab.fixedName, pair.utm, utmAddress);
    QVERIFY(utm);
    // The process id keeps the interface names of parallel runs apart. Linux allows 15 characters
    // for such a name; three letters and a seven-digit id take 10.
    lab::WireguardPeer peer(pair.utm, QStringLiteral("kvw%1").arg(QCoreApplication::applicationPid()), "10.99.0.1/24");
    QString error;
    QVERIFY2(peer.start(&error), qPrintable(error));

    TestUtm* utmPointer = utm.get();
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::send(authorized("agent_udp"))});
    // The agent makes its key pair itself, so the peer learns the public key from this very
    // message. The key is allowed before the answer goes out, because the agent may start the
    // handshake as soon as it has the peer's data.
    utm->on("tunnel_wg", {Action::invoke([utmPointer, &peer] {
                const QString clientKey = utmPointer->receivedOfType("tunnel_wg").first().value("public_key").toString();
                QString allowError;
                if (!peer.allowPeer(clientKey, "10.99.0.2/32", &allowError))
                    qWarning() << allowError;
                utmPointer->send({{"type", "tunnel_wg"},
                                  {"client_tunnel_ipv4", "10.99.0.2/32"},
                                  {"dns_ipv4", ""},
                                  {"public_key", peer.publicKey()},
                                  {"server_port", lab::WireguardPeer::ListenPort},
                                  {"forward_nets", QJsonArray{"10.99.0.0/24"}}});
            })});

    client->send(authorizeRequest(utmAddress));
    // For "agent_udp" success is reported once the tunnel is set up, not at the UTM's
    // "authorized", so the wait is longer than in the other cases.
    auto up = waitForState(2, 20000);
    QVERIFY(up);
    QCOMPARE(up->value("message").toString(), QString("Successfully authorized"));
    auto statistics = client->waitForMessageType(1, 5000, seen);
    QVERIFY(statistics);
    QVERIFY(statistics->value("wireguard_statictic_object").toObject().contains("rx_bytes"));

    // Route updates reach the running tunnel.
    utm->send({{"type", "update_routes"}, {"routes", QJsonArray{"10.99.0.0/24", "10.98.0.0/24"}}});
    QVERIFY(QTest::qWaitFor([] {
        QByteArray routes;
        lab::run("ip", {"-4", "route", "show", "10.98.0.0/24"}, &routes);
        return !routes.trimmed().isEmpty();
    }, lab::scaledMs(5000)));

    client->send({{"type", "unauthorize"}});
    QVERIFY(waitForState(0));
    QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
    // The route has to vanish again once the session ends; otherwise traffic for that net would
    // still be sent towards a tunnel that is gone.
    QVERIFY(QTest::qWaitFor([] {
        QByteArray routes;
        lab::run("ip", {"-4", "route", "show", "10.98.0.0/24"}, &routes);
        return routes.trimmed().isEmpty();
    }, lab::scaledMs(5000)));
}

void TestUserSessionEndToEnd::oversizedUtmMessage_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("handled");
    // The limit is taken from the class itself, so the rows on either side of it move along when
    // it is changed.
    const qint64 bound = UTMAuthorization::MaxIncomingMessageBytes;
    QTest::newRow("at the bound") << bound << true;
    QTest::newRow("one byte over") << bound + 1 << false;
    QTest::newRow("64 MiB") << qint64(64) * 1024 * 1024 << false;
}

// A message from the UTM is taken up to a bound of a few MiB; a longer one ends the authorization
// as any close does, before it can take the service's memory.
void TestUserSessionEndToEnd::oversizedUtmMessage()
{
    QFETCH(qint64, bytes);
    QFETCH(bool, handled);
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    const QString answer = authorizedOfSize(bytes);
    // Both rows at the limit depend on the exact byte count. An answer one byte off would test the
    // wrong side of it.
    QCOMPARE(answer.toUtf8().size(), bytes);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::sendRaw(answer)});

    // Read before the request, so the memory of the service's start-up does not count as growth
    // caused by the message.
    const qint64 peakBefore = peakResidentKiB(service->processId());
    QVERIFY(peakBefore > 0);
    client->send(authorizeRequest());
    if (handled) {
        // The message just at the limit is handled like any other, and the session is authorized.
        // Memory is measured for refused messages alone.
        QVERIFY(waitForState(2, 30000));
        return;
    }
    auto error = waitForState(1, 30000);
    QVERIFY(error);
    QCOMPARE(error->value("message").toString(), QString("Unsanctioned disconnect"));
    const qint64 growthKiB = peakResidentKiB(service->processId()) - peakBefore;
    // The whole attempt (TLS, the first connection's set-up) takes under 20 MiB; a 64 MiB message
    // taken in would add several times its size. AddressSanitizer keeps freed blocks in quarantine
    // instead of reusing them, so there every copy of a frame touches fresh pages (70 to 90 MiB
    // for a refused message), while a 64 MiB message taken in still adds several hundred.
#ifdef KAVRO_SANITIZED
    constexpr qint64 GrowthBoundKiB = 160 * 1024;
#else
    // The limit of 32768 KiB lies above the 20 MiB of a normal attempt and below the 65536 KiB
    // that a single copy of the 64 MiB message would add.
    constexpr qint64 GrowthBoundKiB = 32 * 1024;
#endif
    QVERIFY2(growthKiB < GrowthBoundKiB,
             qPrintable(QStringLiteral("peak resident memory grew by %1 KiB").arg(growthKiB)));
    // The session stays usable.
    utm->scriptAuthorized();
    // This runs in the same process after the refused message, which shows that the service has
    // dropped that connection and can open another.
    client->send(authorizeRequest());
    QVERIFY(waitForState(2));
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestUserSessionEndToEnd>(argc, argv);
}

#include "test_user_session_e2e.moc"
