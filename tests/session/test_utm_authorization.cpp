// The UTM dialogue against the test UTM: transport, fail-over, certificate checks and every kind
// of message, one authorization object per case.
#include "LogCapture.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"
#include "UTMAuthorization.h"
#include "UtmLab.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslSocket>
#include <QSysInfo>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using utmlab::startUtm;
using Action = TestUtm::Action;

namespace {

// An empty connection type leaves the key out altogether and does not send an empty string.
QJsonObject authState(bool authorized, const QString& connectionType = {})
{
    QJsonObject object{{"type", "auth_state"}, {"authorized", authorized}};
    if (!connectionType.isEmpty())
        object.insert("connection_type", connectionType);
    return object;
}

// This is accepted once, as the answer to "version". The row "update out of turn" sends it a
// second time, and the attempt ends with "Invalid State.".
const QJsonObject noUpdate{{"type", "update"}, {"need_update", false}};

// An authorization with spies on every signal a session uses.
struct Attempt {
    // The spies are attached in the constructor, before a case can call one of the start
    // functions, so no signal of the dialogue is missed.
    explicit Attempt(const QStringList& hosts, ServiceSettings settings = {})
        : auth(new UTMAuthorization(hosts, settings, nullptr))
        , failed(auth, &UTMAuthorization::failed)
        , completed(auth, &UTMAuthorization::completed)
        , changedServer(auth, &UTMAuthorization::changedServer)
        , welcome(auth, &UTMAuthorization::welcomeUrlReceived)
        , token(auth, &UTMAuthorization::requestToken)
        , code(auth, &UTMAuthorization::requested2FACode)
        , codeFailed(auth, &UTMAuthorization::failed2FAWaiting)
        , update(auth, &UTMAuthorization::updateRequired)
    {
    }
    // The authorization is deleted while the spies still exist, since members are destroyed after
    // this body. Deleting it is also how cases end an authorized session, which makes it send
    // "unauthorize".
    ~Attempt() { delete auth; }

    // Waits for the one `failed` and checks that no second one follows.
    bool failsWith(const QString& message, qint64 timeout, bool permanent = false, int waitMs = 10000)
    {
        // QSignalSpy::wait() reports new emissions alone, so a failure that has already been
        // recorded has to be looked for first. Without that check the call would run into its
        // time-out and report false.
        if (failed.isEmpty() && !failed.wait(lab::scaledMs(waitMs)))
            return false;
        // The attempt emits nothing after its failure that a second one would precede.
        lab::quietPeriod(200);
        if (failed.size() != 1) {
            qWarning() << "failed emitted" << failed.size() << "times";
            return false;
        }
        // The arguments of `failed` are the text, the time in milliseconds until a retry, and
        // whether a retry is pointless.
        const QList<QVariant> args = failed.first();
        if (args.at(0).toString() != message || args.at(1).toLongLong() != timeout || args.at(2).toBool() != permanent) {
            qWarning() << "failed with" << args;
            return false;
        }
        return true;
    }

    // Declared before the spies on purpose: members are initialized in the order of their
    // declaration, and each spy connects to this object.
    UTMAuthorization* auth;
    QSignalSpy failed, completed, changedServer, welcome, token, code, codeFailed, update;
};

} // namespace

// Unlike the end-to-end test, these cases have no service process and no client: they call
// UTMAuthorization directly and read its signals through an Attempt. A case starts one or two test
// UTMs, queues their answers, starts the attempt and then compares the signals with what the UTM
// recorded. The UTM is set up before the attempt, because connecting starts at once and an
// unscripted message would get no answer.
class TestUtmAuthorization : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void passwordDialogueBytesAndAlpn();
    void probeAnswersLeadToWebSocket_data();
    void probeAnswersLeadToWebSocket();
    void redirectTriesAreLimited();
    void tlsRefusedOn443MovesTo14765();
    void tlsRefusedOnBothPortsFailsOnce();
    void refusedConnectionFailsOnce();
    void deadFirstHostFailsOverAfterFiveTries();
    void untrustedCertificateFailsOverWithoutStaleSocket();
    void fixedPeerNameAcceptedOnlyByAddress();
    void ignoreSslErrorsAcceptsAWrongCertificate();
    void closeAndProtocolErrors_data();
    void closeAndProtocolErrors();
    void authorizationAnswers_data();
    void authorizationAnswers();
    void connectionTypes_data();
    void connectionTypes();
    void updateDemand_data();
    void updateDemand();
    void secondFactorRoundTrip();
    void singleSignOnExchange();
    void kerberosTicketOnlyForTheUtmConnectedTo_data();
    void kerberosTicketOnlyForTheUtmConnectedTo();
    void ssoFailureText_data();
    void ssoFailureText();
    void unauthorizeOnlyWhenAuthorized();
    void clientCertificateAuthorization();
    void tlsTunnelCertificateNames_data();
    void tlsTunnelCertificateNames();
    void silentHostGivesWayWithinConnectTimeout();
    void unresolvableNameFailsAsLookupFailure_data();
    void unresolvableNameFailsAsLookupFailure();
    void messagesUpToTheBoundAreTaken_data();
    void messagesUpToTheBoundAreTaken();

private:
    // Holds the certificates for the whole run: `server` for the two host names, `fixedName` for
    // the fixed peer name, and `client` for authorization by certificate.
    utmlab::Lab lab;
};

void TestUtmAuthorization::initTestCase()
{
    KAVRO_REQUIRE(!lab::NetnsPair::current().agent.isEmpty(), "needs root for its own network and mount namespaces");
    // The second identity gets the same constant that the authorization code compares with, so the
    // test and the code cannot drift apart.
    QVERIFY(utmlab::setUp(lab, QString::fromLatin1(UtmFixedPeerName)));
}

void TestUtmAuthorization::passwordDialogueBytesAndAlpn()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->scriptAuthorized("agent_eth", "https://welcome.test/hello");
    Attempt attempt({utmlab::UtmHost});
    // The quotation marks in the password check the JSON escaping: the UTM has to receive them as
    // \" inside the string.
    attempt.auth->startWithPassword("alice", "s3cret \"pw\"");

    QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
    QCOMPARE(attempt.welcome.size(), 1);
    QCOMPARE(attempt.welcome.first().at(0).toString(), QString("https://welcome.test/hello"));
    QVERIFY(attempt.failed.isEmpty());
    QVERIFY(attempt.changedServer.isEmpty()); // one host: nothing to report

    // Exactly two messages: the version and the request. With "agent_eth" nothing else follows,
    // since no tunnel has to be arranged.
    QCOMPARE(utm->received().size(), 2);
    QCOMPARE(utm->received().at(0), QString("{\"build\":652,\"major\":20,\"minor\":1,\"os\":\"macos\",\"type\":\"version\"}\n"));
    QCOMPARE(utm->received().at(1), QString("{\"login\":\"alice\",\"password\":\"s3cret \\\"pw\\\"\","
                                            "\"server_address\":\"127.0.0.2\",\"type\":\"authorize\"}\n"));
    QCOMPARE(utm->lastAlpn(), QByteArray("mqtt"));
    QCOMPARE(utm->websocketPorts(), QList<quint16>{443});
    // Before the WebSocket is opened, one HTTPS request for /connect goes to the same host and
    // port. Its answer can send the agent to another host, which the following cases vary.
    QCOMPARE(utm->probes().size(), 1);
    QCOMPARE(utm->probes().first().path, QString("/connect"));
    QCOMPARE(utm->probes().first().port, quint16(443));
}

void TestUtmAuthorization::probeAnswersLeadToWebSocket_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("websocketHost"); // which UTM gets the WebSocket

    QTest::newRow("200") << 200 << QByteArray() << utmlab::UtmHost;
    QTest::newRow("404") << 404 << QByteArray() << utmlab::UtmHost;
    QTest::newRow("302 without Location") << 302 << QByteArray() << utmlab::UtmHost;
    // Of the whole Location only the host counts. The agent goes to utm2.test on port 443 and asks
    // for /connect there, although the URL names port 8443 and another path.
    QTest::newRow("302 to another host, its port and path ignored")
        << 302 << QByteArray("https://utm2.test:8443/elsewhere?x=1") << utmlab::SecondHost;
    // A path without a host leaves the agent where it is. It still counts as a redirect, so the
    // same host is probed again until the tries are used up.
    QTest::newRow("302 relative: the probed host itself") << 302 << QByteArray("/login/start") << utmlab::UtmHost;
    QTest::newRow("302 network-path reference") << 302 << QByteArray("//utm2.test/elsewhere") << utmlab::SecondHost;
    // Strictly read, this is a relative path, but the agent takes it for a host name.
    QTest::newRow("302 bare host name") << 302 << QByteArray("utm2.test") << utmlab::SecondHost;
}

void TestUtmAuthorization::probeAnswersLeadToWebSocket()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, websocketHost);

    auto first = startUtm(lab.server, utmlab::UtmAddress);
    auto second = startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(first && second);
    // Only the host the attempt starts with gets the special answer; the second one keeps its
    // usual one. The script goes to the UTM that is expected to get the WebSocket, so a wrong
    // choice would leave the attempt without answers.
    first->setProbeAnswer(status, location);
    TestUtm* target = websocketHost == utmlab::UtmHost ? first.get() : second.get();
    target->scriptAuthorized();

    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
    QCOMPARE(target->websocketPorts().size(), 1);
    if (target == second.get()) {
        // The target of a redirect is probed itself before it gets the WebSocket, and the first
        // host sees no WebSocket at all.
        QCOMPARE(second->probes().size(), 1);
        QCOMPARE(second->probes().first().path, QString("/connect"));
        QCOMPARE(second->probes().first().port, quint16(443));
        QVERIFY(first->websocketPorts().isEmpty());
    } else {
        // A relative Location names the probed host itself: it is asked again until its tries
        // are used up, never some empty or other host.
        QCOMPARE(first->probes().size(), location.startsWith('/') ? 6 : 1);
        QVERIFY(second->probes().isEmpty());
    }
}

void TestUtmAuthorization::redirectTriesAreLimited()
{
    // The UTM redirects to itself for ever: five redirects are followed, the sixth is not.
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->setProbeAnswer(302, "https://utm.test/connect");
    utm->scriptAuthorized();
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(15000)));
    // Six probes are the first one and the five redirects that were followed. After the sixth
    // answer the agent stops following and opens the WebSocket on the host it has reached, so the
    // attempt still succeeds.
    QCOMPARE(utm->probes().size(), 6);
    QCOMPARE(utm->websocketPorts().size(), 1);
}

void TestUtmAuthorization::tlsRefusedOn443MovesTo14765()
{
    // The last argument makes port 443 refuse TLS, while port 14765 works as usual.
    auto utm = startUtm(lab.server, utmlab::UtmAddress, true);
    QVERIFY(utm);
    utm->scriptAuthorized();
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
    QCOMPARE(utm->websocketPorts(), QList<quint16>{14765});
    QCOMPARE(utm->lastAlpn(), QByteArray("mqtt"));
    QCOMPARE(utm->probes().size(), 1); // the probe on 443 met the refusal, the one on 14765 arrived
    QCOMPARE(utm->probes().first().port, quint16(14765));
}

void TestUtmAuthorization::tlsRefusedOnBothPortsFailsOnce()
{
    // The two flags make both ports refuse TLS, so there is nowhere left to go and the attempt has
    // to end with an error.
    auto utm = startUtm(lab.server, utmlab::UtmAddress, true, true);
    QVERIFY(utm);
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.failed.wait(lab::scaledMs(10000)));
    // The rest of the text comes from the TLS library and is not fixed here. The prefix is checked
    // first, then the text as received is handed to failsWith(), which checks the 1000 ms and that
    // no second failure follows.
    QVERIFY(attempt.failed.first().at(0).toString().startsWith("Socket error: "));
    QVERIFY(attempt.failsWith(attempt.failed.first().at(0).toString(), 1000));
}

void TestUtmAuthorization::refusedConnectionFailsOnce()
{
    // Nothing listens at this host, so the system refuses the connection. The probe and the
    // WebSocket may both meet that refusal, yet the caller must hear of it once.
    Attempt attempt({utmlab::DeadHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.failed.wait(lab::scaledMs(10000)));
    QCOMPARE(attempt.failed.first().at(0).toString(), QString("Socket error: Connection refused"));
    QVERIFY(attempt.failsWith("Socket error: Connection refused", 1000));
}

void TestUtmAuthorization::deadFirstHostFailsOverAfterFiveTries()
{
    auto utm = startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    Attempt attempt({utmlab::DeadHost, utmlab::SecondHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(20000)));
    // With more than one host each try is announced by changedServer, so the signals list the
    // tries in order. With a single host there is nothing to announce, as the password case
    // checks.
    QStringList probed;
    for (const QList<QVariant>& args : attempt.changedServer)
        probed << args.at(0).toString();
    // The dead host is tried five times before the second one gets its turn, and `failed` stays
    // silent as long as a host is left.
    QCOMPARE(probed, QStringList({utmlab::DeadHost, utmlab::DeadHost, utmlab::DeadHost, utmlab::DeadHost,
                                  utmlab::DeadHost, utmlab::SecondHost}));
    QVERIFY(attempt.failed.isEmpty());
}

void TestUtmAuthorization::untrustedCertificateFailsOverWithoutStaleSocket()
{
    // The first host presents a certificate for another name: its TLS errors move the attempt on,
    // and the handshake failure of the abandoned socket must not send it to port 14765 or fail it.
    auto wrongName = startUtm(lab.fixedName, utmlab::UtmAddress);
    auto good = startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(wrongName && good);
    good->scriptAuthorized();
    Attempt attempt({utmlab::UtmHost, utmlab::SecondHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(20000)));
    // A late error from the first host's socket would show up here, as a failure although the
    // second host has authorized.
    QVERIFY(attempt.failed.isEmpty());
    QVERIFY(wrongName->websocketPorts().isEmpty());
    QCOMPARE(good->websocketPorts(), QList<quint16>{443});
    // A refused certificate is not the same as refused TLS: the move to port 14765 belongs to the
    // latter. A probe on that port would mean that the old socket's error was taken for the new
    // try's.
    for (const TestUtm::Probe& probe : wrongName->probes())
        QCOMPARE(probe.port, quint16(443));
}

void TestUtmAuthorization::fixedPeerNameAcceptedOnlyByAddress()
{
    auto utm = startUtm(lab.fixedName, utmlab::FixedNameAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();
    {
        // The block ends this attempt, and with it its connection, before the next one starts
        // against the same UTM.
        Attempt byAddress({utmlab::FixedNameAddress});
        byAddress.auth->startWithPassword("alice", "pw");
        QVERIFY(byAddress.completed.wait(lab::scaledMs(10000)));
        QVERIFY(byAddress.failed.isEmpty());
        // The last message received is the "authorize" request. It has to name the address that
        // was dialled.
        QVERIFY(utm->received().last().contains("\"server_address\":\"127.0.0.5\""));
    }
    // The same UTM with the same certificate, now reached by its host name: the fixed peer name
    // does not count in place of that host, and the attempt fails.
    Attempt byName({utmlab::FixedNameHost});
    byName.auth->startWithPassword("alice", "pw");
    QVERIFY(byName.failed.wait(lab::scaledMs(10000)));
    const QString message = byName.failed.first().at(0).toString();
    QVERIFY2(message.startsWith("Socket SSL errors: "), qPrintable(message));
    // The time is 0 here, unlike the 1000 ms after a socket error.
    QVERIFY(byName.failsWith(message, 0));
}

void TestUtmAuthorization::ignoreSslErrorsAcceptsAWrongCertificate()
{
    // The certificate that fails by name above is accepted, by the probe and the WebSocket alike,
    // when the service runs with "--ignore-ssl-errors".
    auto utm = startUtm(lab.fixedName, utmlab::UtmAddress);
    QVERIFY(utm);
    // The redirect to itself is used as a detector. If the certificate errors had stopped the
    // probe, its answer would be lost and there would be a single probe; six of them show that the
    // Location was read each time.
    utm->setProbeAnswer(302, "https://utm.test/connect");
    utm->scriptAuthorized();
    Attempt attempt({utmlab::UtmHost}, ServiceSettings{.ignoreSslErrors = true});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.completed.wait(lab::scaledMs(15000)));
    QVERIFY(attempt.failed.isEmpty());
    // The redirect was read, so the probe's answer got through; then the WebSocket on port 443.
    QCOMPARE(utm->probes().size(), 6);
    QCOMPARE(utm->websocketPorts(), QList<quint16>{443});
}

void TestUtmAuthorization::closeAndProtocolErrors_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("timeout");
    // -1 stands for a row where the UTM closes by itself and no code from the agent is compared.
    QTest::addColumn<int>("utmSeesCloseCode");

    // A normal close keeps the UTM's reason and asks for 2000 ms. The other rows end with the
    // general text and 1000 ms.
    QTest::newRow("normal close with reason") << Action::close(QWebSocketProtocol::CloseCodeNormal, "bye now")
                                              << "Unauthorized successfully: bye now" << qint64(2000) << -1;
    QTest::newRow("close with an error code") << Action::close(QWebSocketProtocol::CloseCodeGoingAway, "restart")
                                              << "Unsanctioned disconnect" << qint64(1000) << -1;
    QTest::newRow("not JSON") << Action::sendRaw("this is not json") << "Unsanctioned disconnect" << qint64(1000)
                              << int(QWebSocketProtocol::CloseCodeProtocolError);
    // The text parses as JSON, but a message has to be an object, so it is treated like one that
    // does not parse.
    QTest::newRow("JSON but not an object") << Action::sendRaw("[1,2]") << "Unsanctioned disconnect" << qint64(1000)
                                            << int(QWebSocketProtocol::CloseCodeProtocolError);
}

void TestUtmAuthorization::closeAndProtocolErrors()
{
    QFETCH(Action, action);
    QFETCH(QString, message);
    QFETCH(qint64, timeout);
    QFETCH(int, utmSeesCloseCode);

    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    // The action takes the place of the answer to "version", so the connection ends before a
    // password has been sent.
    utm->on("version", {action});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.failsWith(message, timeout));
    // The agent's own close may reach the UTM after `failed` was emitted, so the comparison is
    // retried and not made once.
    if (utmSeesCloseCode >= 0)
        QTRY_COMPARE(int(utm->lastCloseCode()), utmSeesCloseCode);
}

void TestUtmAuthorization::authorizationAnswers_data()
{
    QTest::addColumn<QList<QJsonObject>>("answers"); // to "authorize"
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("timeout");
    QTest::addColumn<bool>("permanent");

    const QJsonObject refused{{"type", "auth_state"}, {"authorized", false}, {"message", "Wrong password"}, {"timeout", 30}};
    // Seconds from the UTM become milliseconds for the caller: 30 gives 30000.
    QTest::newRow("refused with 30 s") << QList<QJsonObject>{refused} << "Wrong password" << qint64(30000) << false;
    QJsonObject huge = refused;
    // 5000000 s are 5000000000 ms, above the 2147483647 a signed 32-bit number holds; cut to 32
    // bits it would read 705032704. The value is limited to MaxUtmRetrySeconds before it is passed
    // on.
    huge["timeout"] = 5000000; // would wrap around in 32 bits
    QTest::newRow("huge time-out is clamped") << QList<QJsonObject>{huge} << "Wrong password"
                                              << UTMAuthorization::MaxUtmRetrySeconds * 1000 << false;
    QJsonObject negative = refused;
    // A time in the past makes no sense as a delay, so -5 is reported as 0 and not as -5000.
    negative["timeout"] = -5;
    QTest::newRow("negative time-out is 0") << QList<QJsonObject>{negative} << "Wrong password" << qint64(0) << false;
    // The object has no "authorized" key: "permanent" alone is enough to end the attempt.
    QJsonObject permanent{{"type", "auth_state"}, {"permanent", true}, {"message", "Account locked"}};
    QTest::newRow("permanent") << QList<QJsonObject>{permanent} << "Account locked" << qint64(0) << true;
    QTest::newRow("permanent after authorized")
        << QList<QJsonObject>{authState(true, "agent_eth"), permanent} << "Account locked" << qint64(0) << true;
    // Success is accepted once. A second one does not fit the state the dialogue is in and ends
    // it, although nothing in the message itself is wrong.
    QTest::newRow("second authorized") << QList<QJsonObject>{authState(true, "agent_eth"), authState(true, "agent_eth")}
                                       << "Invalid State." << qint64(0) << false;
    // The object names 9 s, yet 0 is expected: after the success the UTM's waiting time no longer
    // counts, while its text is still passed on.
    QJsonObject revoked{{"type", "auth_state"}, {"authorized", false}, {"message", "Session revoked"}, {"timeout", 9}};
    QTest::newRow("refused after authorized") << QList<QJsonObject>{authState(true, "agent_eth"), revoked}
                                              << "Session revoked" << qint64(0) << false;
    QTest::newRow("update out of turn") << QList<QJsonObject>{noUpdate} << "Invalid State." << qint64(0) << false;
    QTest::newRow("ztna before authorized") << QList<QJsonObject>{{{"type", "ztna"}}} << "Invalid State." << qint64(0)
                                            << false;
    // A type without a tunnel has nothing the routes could be applied to, so this update is out of
    // turn however valid its content.
    QTest::newRow("routes before the tunnel is up")
        << QList<QJsonObject>{authState(true, "agent_eth"), {{"type", "update_routes"}, {"routes", QJsonArray{"10.0.0.0/8"}}}}
        << "Invalid State." << qint64(0) << false;
    // The UTM said "agent_eth", so no key was sent and a WireGuard answer has no question that
    // belongs to it.
    QTest::newRow("tunnel_wg without agent_udp")
        << QList<QJsonObject>{authState(true, "agent_eth"), {{"type", "tunnel_wg"}}} << "Invalid State." << qint64(0)
        << false;
}

void TestUtmAuthorization::authorizationAnswers()
{
    QFETCH(QList<QJsonObject>, answers);
    QFETCH(QString, message);
    QFETCH(qint64, timeout);
    QFETCH(bool, permanent);

    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    QList<Action> actions;
    for (const QJsonObject& answer : answers)
        actions << Action::send(answer);
    utm->on("version", {Action::send(noUpdate)});
    // The whole list answers the one "authorize" message, one object after the other. That is how
    // the rows with two objects bring the dialogue to its next state first.
    utm->on("authorize", actions);
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    QVERIFY(attempt.failsWith(message, timeout, permanent));
    QTRY_VERIFY(!utm->isConnected());
    // After a failure the connection is closed without "unauthorize", also in the rows where the
    // UTM had already said "authorized".
    QVERIFY(utm->receivedOfType("unauthorize").isEmpty());
}

void TestUtmAuthorization::connectionTypes_data()
{
    QTest::addColumn<QString>("connectionType");
    QTest::addColumn<QString>("reply"); // the "type" of the agent's next message, empty for none
    QTest::addColumn<bool>("completes"); // without a tunnel
    QTest::newRow("agent_eth") << "agent_eth" << QString() << true;
    QTest::newRow("unknown") << "unknown" << QString() << true;
    // An unfamiliar type is neither success nor failure: the agent stays connected and waits,
    // which the middle part of the case below checks.
    QTest::newRow("a type this agent does not know") << "agent_quantum" << QString() << false;
    QTest::newRow("agent_udp") << "agent_udp" << "tunnel_wg" << false;
    QTest::newRow("agent_tls") << "agent_tls" << "tunnel_tls" << false;
}

void TestUtmAuthorization::connectionTypes()
{
    QFETCH(QString, connectionType);
    QFETCH(QString, reply);
    QFETCH(bool, completes);

    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    QJsonObject authorized = authState(true, connectionType);
    // The welcome page may be announced only with a completed authorization. The rows that stop
    // before a tunnel is up would reveal an announcement made too early.
    authorized["welcome_url"] = "https://welcome.test/";
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::send(authorized)});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("bob", "pw");

    if (completes) {
        QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
        QCOMPARE(attempt.welcome.size(), 1);
        QVERIFY(attempt.failed.isEmpty());
        return;
    }
    if (reply.isEmpty()) {
        // Nothing more happens: no success without a tunnel, no failure, no reply.
        QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType("authorize").size(), 1, lab::scaledMs(10000));
        // The attempt waits for a reply that never comes: no event ends it.
        lab::quietPeriod(1000);
        QVERIFY(attempt.completed.isEmpty());
        QVERIFY(attempt.failed.isEmpty());
        QVERIFY(attempt.welcome.isEmpty());
        // The version and the request are the only messages; the agent has sent no answer to the
        // type it does not know.
        QCOMPARE(utm->received().size(), 2);
        QVERIFY(utm->isConnected());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType(reply).size(), 1, lab::scaledMs(10000));
    const QJsonObject sent = utm->receivedOfType(reply).first();
    if (reply == "tunnel_wg") {
        // A WireGuard key has 32 bytes. Base64 turns each started group of three into four
        // characters, so 11 groups give 44. The second comparison makes sure that the text decodes
        // to a whole key.
        QCOMPARE(sent.value("public_key").toString().size(), 44);
        QCOMPARE(QByteArray::fromBase64(sent.value("public_key").toString().toLatin1()).size(), 32);
        // A tunnel object that cannot be applied ends the attempt with the tunnel's own text.
        utm->send({{"type", "tunnel_wg"}, {"public_key", "short"}});
        QVERIFY(attempt.failed.wait(lab::scaledMs(10000)));
        QCOMPARE(attempt.failed.first().at(1).toLongLong(), qint64(1000));
    } else {
        // The certificate travels as base64 over its binary DER form, without the PEM header
        // lines, so it is decoded first and then parsed as DER.
        const QList<QSslCertificate> certificates =
            QSslCertificate::fromData(QByteArray::fromBase64(sent.value("certificate").toString().toLatin1()), QSsl::Der);
        QCOMPARE(certificates.size(), 1);
        QCOMPARE(certificates.first().subjectInfo(QSslCertificate::CommonName), QStringList{"bob"});
        // A tunnel object that cannot be applied ends the attempt with the tunnel's own text.
        utm->send({{"type", "tunnel_tls"}, {"host", "utm.test"}, {"port", 4443}});
        // The object sent has a host and a port but no client_tunnel_ipv4, and the error names
        // that field.
        QVERIFY(attempt.failsWith("Invalid client_tunnel_ipv4", 1000));
    }
    // In neither tunnel row may success be reported, since no tunnel came up.
    QVERIFY(attempt.completed.isEmpty());
}

void TestUtmAuthorization::updateDemand_data()
{
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("accepted");
    // An absolute path on the UTM itself is the one accepted form. The rows below each break this
    // rule in a different way.
    QTest::newRow("path on the UTM") << "/updates/agent_20.1.700.deb" << true;
    QTest::newRow("another host") << "https://evil.test/agent.deb" << false;
    // This starts with a slash like a path, but in a URL two slashes introduce a host, so the
    // download would go elsewhere.
    QTest::newRow("network-path reference") << "//evil.test/agent.deb" << false;
    QTest::newRow("relative") << "agent.deb" << false;
    // The parent segments would leave the directory the path seems to name, so such a path is
    // refused and not shortened.
    QTest::newRow("parent segment") << "/updates/../../etc/agent.deb" << false;
    // The C++ escape stands for a single backslash. Some URL parsers read it as a slash, which
    // would turn this into the network-path form above.
    QTest::newRow("backslash") << "/\\evil.test/agent.deb" << false;
    QTest::newRow("empty") << "" << false;
}

void TestUtmAuthorization::updateDemand()
{
    QFETCH(QString, downloadUrl);
    QFETCH(bool, accepted);

    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send({{"type", "update"}, {"need_update", true}, {"download_url", downloadUrl}})});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    if (accepted) {
        QVERIFY(attempt.update.wait(lab::scaledMs(10000)));
        // The host is reported apart from the path. The caller gets the UTM the attempt is
        // connected to, not a location put together from the UTM's message.
        QCOMPARE(attempt.update.first().at(0).toString(), utmlab::UtmHost);
        QCOMPARE(attempt.update.first().at(1).toString(), downloadUrl);
        // The update demand is the attempt's last word: nothing follows that could be waited for.
        lab::quietPeriod(200);
        QVERIFY(attempt.failed.isEmpty());
        QCOMPARE(utm->received().size(), 1); // nothing after "version"
    } else {
        // The time is 0, and updateRequired must not be emitted, so no caller gets to see the
        // refused location.
        QVERIFY(attempt.failsWith("The UTM named an invalid agent update location", 0));
        QVERIFY(attempt.update.isEmpty());
    }
}

void TestUtmAuthorization::secondFactorRoundTrip()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    // Used twice: as the first question and as the answer to the first code, which makes the UTM
    // ask again as it would after a wrong one.
    const QJsonObject ask{{"type", "2fa_required"}, {"session_id", "sid-42"}, {"message", "Enter the code"}};
    utm->on("version", {Action::send(noUpdate)});
    // Anything but "auth_state" while the agent waits for the code is no failure: it waits again.
    utm->on("authorize", {Action::send(ask), Action::send({{"type", "sso"}, {"status", "challenge"}})});
    utm->on("2fa_code", {Action::send(ask)});
    utm->on("2fa_code", {Action::send(authState(true, "agent_eth"))});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("carol", "pw");

    QVERIFY(attempt.code.wait(lab::scaledMs(10000)));
    QCOMPARE(attempt.code.first().at(0).toString(), QString("Enter the code"));
    // The stray "sso" message is reported through failed2FAWaiting while the attempt lives on; the
    // code sent next would otherwise lead nowhere.
    QTRY_COMPARE(attempt.codeFailed.size(), 1);
    attempt.auth->send2FACredits("111111");
    // A second question arrives as a second signal, so the caller can ask the user again within
    // the same connection.
    QTRY_COMPARE(attempt.code.size(), 2);
    attempt.auth->send2FACredits("222222");
    QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
    QVERIFY(attempt.failed.isEmpty());
    QVERIFY(attempt.token.isEmpty());

    const QList<QJsonObject> codes = utm->receivedOfType("2fa_code");
    QCOMPARE(codes.size(), 2);
    QCOMPARE(codes.last(), (QJsonObject{{"type", "2fa_code"}, {"login", "carol"}, {"2fa_code", "222222"}, {"session_id", "sid-42"}}));
}

void TestUtmAuthorization::singleSignOnExchange()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    // One answer per "sso" message, in this order: a challenge, two continuations with different
    // session tokens, then success. That makes four messages from the agent, the opening request
    // and three tokens.
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "challenge"}, {"computer_name", "utm2.test"}})});
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "in_progress"}, {"session_token", "S1"}, {"access_token", "A1"}})});
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "in_progress"}, {"session_token", "S2"}, {"access_token", "A2"}})});
    utm->on("sso", {Action::send(authState(true, "agent_eth"))});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithSSO("corp.test");

    QVERIFY(attempt.token.wait(lab::scaledMs(10000)));
    // The signal's two arguments take turns: the first request names the UTM and has no access
    // token, the later ones bring an access token and no name.
    QCOMPARE(attempt.token.at(0), (QList<QVariant>{"utm2.test", ""}));
    attempt.auth->sendToken("T1");
    QTRY_COMPARE(attempt.token.size(), 2);
    QCOMPARE(attempt.token.at(1), (QList<QVariant>{"", "A1"}));
    attempt.auth->sendToken("T2");
    QTRY_COMPARE(attempt.token.size(), 3);
    attempt.auth->sendToken("T3");
    QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));

    const QList<QJsonObject> sso = utm->receivedOfType("sso");
    QCOMPARE(sso.size(), 4);
    // The opening request has neither a token nor a session token yet, and both are sent as null.
    // It is also the one that carries the server's address; the next message no longer has that
    // field.
    QCOMPARE(sso.at(0), (QJsonObject{{"type", "sso"}, {"token", QJsonValue::Null}, {"session_token", QJsonValue::Null},
                                     {"domain", "corp.test"}, {"server_address", utmlab::UtmAddress}}));
    QCOMPARE(sso.at(1), (QJsonObject{{"type", "sso"}, {"token", "T1"}, {"session_token", QJsonValue::Null}, {"domain", "corp.test"}}));
    QCOMPARE(sso.at(2).value("session_token").toString(), QString("S1"));
    QCOMPARE(sso.at(3).value("session_token").toString(), QString("S1")); // the first one stays
}

void TestUtmAuthorization::kerberosTicketOnlyForTheUtmConnectedTo_data()
{
    QTest::addColumn<QString>("identity"); // "server": utm.test and utm2.test; "fixed": the fixed peer name only
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ignoreSslErrors");
    QTest::addColumn<QString>("computerName");
    QTest::addColumn<QString>("target"); // empty: refused
    const QString byName = utmlab::UtmHost;
    const QString fixedName = QString::fromLatin1(UtmFixedPeerName);
    QTest::newRow("the host connected to") << "server" << byName << false << "utm.test" << "utm.test";
    QTest::newRow("another name of the certificate") << "server" << byName << false << "utm2.test" << "utm2.test";
    // Names are compared without regard to case or a final dot, and the ticket is then asked for
    // under the plain form: "UTM.Test." becomes "utm.test".
    QTest::newRow("capitals and a trailing dot") << "server" << byName << false << "UTM.Test." << "utm.test";
    // Connected by address there is no host name to compare, so the fixed name that the
    // certificate proved takes its place.
    QTest::newRow("by address, the certificate's name") << "fixed" << utmlab::FixedNameAddress << false << fixedName
                                                         << fixedName;
    QTest::newRow("another service of the realm") << "server" << byName << false << "mail.test" << "";
    // A name below utm.test is another host. The comparison is for the whole name and not for its
    // ending.
    QTest::newRow("a host of the UTM's domain") << "server" << byName << false << "dc.utm.test" << "";
    // The host part is right, but the added realm would make it a principal of another realm, so
    // the text as a whole is refused.
    QTest::newRow("another realm") << "server" << byName << false << "utm.test@EVIL.TEST" << "";
    QTest::newRow("a principal of the host") << "server" << byName << false << "utm.test/admin" << "";
    // An empty name would make the ticket one for the local host, so it is refused like a foreign
    // name.
    QTest::newRow("none: the local host") << "server" << byName << false << "" << "";
    // With the errors ignored and an address dialled, neither the certificate nor the connection
    // supplies a name that could be relied on. Even the UTM's usual name is refused.
    QTest::newRow("by address, nothing verified by name") << "server" << utmlab::UtmAddress << true << "utm.test" << "";
    // With the certificate unchecked only the name connected to counts, not what it claims.
    QTest::newRow("errors ignored, the host connected to") << "fixed" << byName << true << "utm.test" << "utm.test";
    QTest::newRow("errors ignored, the certificate's name") << "fixed" << byName << true << fixedName << "";
}

// A ticket for any other service of the realm could be replayed there by the UTM.
void TestUtmAuthorization::kerberosTicketOnlyForTheUtmConnectedTo()
{
    QFETCH(QString, identity);
    QFETCH(QString, host);
    QFETCH(bool, ignoreSslErrors);
    QFETCH(QString, computerName);
    QFETCH(QString, target);
    // The rows give either the usual host name or an address. The test UTM listens on addresses,
    // so the name is replaced by the one it stands for.
    const QString address = host == utmlab::UtmHost ? utmlab::UtmAddress : host;
    auto utm = startUtm(identity == "server" ? lab.server : lab.fixedName, address);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("sso", {Action::send({{"type", "sso"}, {"status", "challenge"}, {"computer_name", computerName}})});
    utm->on("sso", {Action::send(authState(true, "agent_eth"))});
    Attempt attempt({host}, ServiceSettings{.ignoreSslErrors = ignoreSslErrors});
    // The capture has to be in place before the attempt starts, since the warning is written while
    // the dialogue runs.
    lab::LogCapture log(QStringLiteral("kavroUTMAuthorization"));
    attempt.auth->startWithSSO("corp.test");

    if (!target.isEmpty()) {
        QVERIFY(attempt.token.wait(lab::scaledMs(10000)));
        // The target is compared with the expected plain form and not with what the UTM sent,
        // which differ in the row with capitals.
        QCOMPARE(attempt.token.first(), (QList<QVariant>{target, ""}));
        attempt.auth->sendToken("T1");
        QVERIFY(attempt.completed.wait(lab::scaledMs(10000)));
        QVERIFY(attempt.failed.isEmpty());
        return;
    }
    QVERIFY(attempt.failsWith("The UTM asked for a Kerberos ticket for another service (\"" + computerName
                                  + "\"); single sign-on refused",
                              0));
    QVERIFY(attempt.token.isEmpty());
    const QStringList lines = log.significant();
    // The refusal also has to leave a warning that names the service asked for. Other lines may
    // stand around it, so one match is enough.
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&](const QString& line) {
                             return line.startsWith("warning: The UTM asked for a Kerberos ticket for \"" + computerName
                                                    + "\", which is not the UTM connected to");
                         }),
             qPrintable(lines.join('\n')));
}

void TestUtmAuthorization::ssoFailureText_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("message");
    // The client's first step would have no target but the local host.
    QTest::newRow("continued without a challenge")
        << QJsonObject{{"type", "sso"}, {"status", "in_progress"}, {"session_token", "S1"}, {"access_token", "A1"}}
        << "SSO authorization protocol is broken";
    // When the UTM gives its own reason in "error", the user gets that text unchanged.
    QTest::newRow("not authorized") << QJsonObject{{"type", "sso"}, {"status", "not_authorized"}, {"error", "No such user"}}
                                    << "No such user";
    // A status the agent does not know ends the attempt with the agent's own text, since it cannot
    // tell what would have to follow.
    QTest::newRow("unknown status") << QJsonObject{{"type", "sso"}, {"status", "what"}}
                                    << "SSO authorization protocol is broken";
}

void TestUtmAuthorization::ssoFailureText()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, message);
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("sso", {Action::send(answer)});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithSSO("corp.test");
    // Each of these failures comes with a time of 0 and is not marked as permanent.
    QVERIFY(attempt.failsWith(message, 0));
}

void TestUtmAuthorization::unauthorizeOnlyWhenAuthorized()
{
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {Action::send(noUpdate)});
    utm->on("authorize", {Action::send({{"type", "2fa_required"}, {"session_id", "x"}})});
    // Made with new because the moment of its deletion is what this case tests: it has to fall
    // between two checks.
    auto* waiting = new Attempt({utmlab::UtmHost});
    waiting->auth->startWithPassword("alice", "pw");
    QVERIFY(waiting->code.wait(lab::scaledMs(10000)));
    delete waiting; // not authorized: nothing to tell the UTM
    // The UTM has to see the connection end before the list is checked; until then a late
    // "unauthorize" could still arrive.
    QTRY_VERIFY(!utm->isConnected());
    QVERIFY(utm->receivedOfType("unauthorize").isEmpty());

    utm->scriptAuthorized();
    auto* authorized = new Attempt({utmlab::UtmHost});
    authorized->auth->startWithPassword("alice", "pw");
    QVERIFY(authorized->completed.wait(lab::scaledMs(10000)));
    delete authorized;
    QTRY_COMPARE(utm->receivedOfType("unauthorize").size(), 1);
    // The message has to be the last one the UTM gets: after it the session is over and the agent
    // has nothing more to send.
    QCOMPARE(utm->received().last(), QString("{\"type\":\"unauthorize\"}\n"));
}

void TestUtmAuthorization::clientCertificateAuthorization()
{
    // Built by hand and not with startUtm(), because the demand for a client certificate has to be
    // set before the UTM starts to listen.
    auto utm = std::make_unique<TestUtm>(lab.server.certificate, lab.server.key);
    utm->requireClientCertificate({lab.pki.caCertificate()});
    QVERIFY(utm->listen(QHostAddress(utmlab::UtmAddress), 443));
    utm->scriptAuthorized();

    Attempt withCertificate({utmlab::UtmHost});
    withCertificate.auth->startWithCertificate(lab.client.certificate, lab.client.key);
    QVERIFY(withCertificate.completed.wait(lab::scaledMs(10000)));
    // The UTM compares the certificate from the TLS handshake. The "authorize" message carries
    // empty login and password fields, so the handshake is what identifies this client.
    QCOMPARE(utm->lastClientCertificate(), lab.client.certificate);
    QCOMPARE(utm->receivedOfType("authorize").first(),
             (QJsonObject{{"type", "authorize"}, {"login", ""}, {"password", ""}, {"server_address", utmlab::UtmAddress}}));

    // The same UTM again, now without a certificate: a valid looking login does not replace it.
    // The text of the failure depends on the TLS library and is left unchecked.
    Attempt withoutCertificate({utmlab::UtmHost});
    withoutCertificate.auth->startWithPassword("alice", "pw");
    QVERIFY(withoutCertificate.failed.wait(lab::scaledMs(10000)));
    QVERIFY(withoutCertificate.completed.isEmpty());
}

void TestUtmAuthorization::tlsTunnelCertificateNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("commonName");
    // X.509 allows 64 characters for a common name. This login fills that exactly and has to stay
    // whole, while the row with 100 characters is cut to the first 64.
    const QString longest(64, QLatin1Char('l'));
    // Each of these letters takes two bytes in UTF-8, so the login has 70 characters and 140
    // bytes. The expected 64 characters are 128 bytes: the limit counts characters, and a cut at
    // 64 bytes would keep just 32 of them.
    const QString cyrillic = QString(70, QChar(0x0436));
    QTest::newRow("short login") << "password" << "bob" << "bob";
    QTest::newRow("64 characters") << "password" << longest << longest;
    QTest::newRow("100 characters") << "password" << QString(100, QLatin1Char('x')) << QString(64, QLatin1Char('x'));
    QTest::newRow("70 two-byte characters") << "password" << cyrillic << cyrillic.left(64);
    // With single sign-on the agent knows no login, so the machine's host name takes its place,
    // cut to the same length.
    QTest::newRow("single sign-on") << "sso" << QString() << QSysInfo::machineHostName().left(64);
    QTest::newRow("client certificate") << "certificate" << QString() << "device.test";
}

// Every kind of authorization gets a TLS tunnel certificate, named after the login where it fits.
void TestUtmAuthorization::tlsTunnelCertificateNames()
{
    QFETCH(QString, kind);
    QFETCH(QString, login);
    QFETCH(QString, commonName);
    // The host name can come back empty on a machine without one, and the comparison for that row
    // would then show nothing.
    QVERIFY(!commonName.isEmpty());

    auto utm = std::make_unique<TestUtm>(lab.server.certificate, lab.server.key);
    if (kind == "certificate")
        utm->requireClientCertificate({lab.pki.caCertificate()});
    QVERIFY(utm->listen(QHostAddress(utmlab::UtmAddress), 443));
    utm->on("version", {Action::send(noUpdate)});
    // The type "agent_tls" makes the agent send its certificate. Single sign-on opens with "sso"
    // and not "authorize", so the answer is queued under the matching type.
    utm->on(kind == "sso" ? "sso" : "authorize", {Action::send(authState(true, "agent_tls"))});
    Attempt attempt({utmlab::UtmHost});
    if (kind == "password")
        attempt.auth->startWithPassword(login, "pw");
    else if (kind == "sso")
        attempt.auth->startWithSSO("corp.test");
    else
        attempt.auth->startWithCertificate(lab.client.certificate, lab.client.key);

    QTRY_COMPARE_WITH_TIMEOUT(utm->receivedOfType("tunnel_tls").size(), 1, lab::scaledMs(10000));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(
        QByteArray::fromBase64(utm->receivedOfType("tunnel_tls").first().value("certificate").toString().toLatin1()),
        QSsl::Der);
    QCOMPARE(certificates.size(), 1);
    QCOMPARE(certificates.first().subjectInfo(QSslCertificate::CommonName), QStringList{commonName});
    QVERIFY(attempt.failed.isEmpty());
}

// A host that takes the TCP connection but never answers TLS (as one that drops packets would
// never answer at all) is given up after the connect time-out; a message the dialogue writes
// meanwhile is dropped instead of ending the authorization.
void TestUtmAuthorization::silentHostGivesWayWithinConnectTimeout()
{
    QTcpServer silent;
    // A plain TCP server takes the place of the host where other cases find nothing listening. The
    // connection is accepted, so the try fails through silence and not through a refusal.
    QVERIFY(silent.listen(QHostAddress(utmlab::DeadAddress), 443));
    int accepted = 0;
    QList<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* connection = silent.nextPendingConnection()) {
            ++accepted;
            // The sockets are kept open and never answered. Closing them would end the TLS
            // handshake with an error at once, and the time-out would not be tested.
            held << connection;
        }
    });
    auto utm = startUtm(lab.server, utmlab::SecondAddress);
    QVERIFY(utm);
    utm->scriptAuthorized();

    Attempt attempt({utmlab::DeadHost, utmlab::SecondHost});
    attempt.auth->startWithSSO("corp.test");
    // The probe, then the WebSocket's connection.
    QTRY_VERIFY_WITH_TIMEOUT(accepted >= 2, lab::scaledMs(5000));
    // No WebSocket is up yet, so there is nothing to write this token to. It has to be dropped
    // quietly; an error from the write would end the attempt before it reaches the next host.
    attempt.auth->sendToken("early");

    // Without a bound the first WebSocket would wait for ever; with it the next try probes again.
    QTRY_VERIFY_WITH_TIMEOUT(accepted >= 3, lab::scaledMs(3 * UTMAuthorization::ConnectTimeoutMs));
    // A timed-out try is not the end of the attempt: more tries and a second host are left, so
    // nothing may be reported yet.
    QVERIFY(attempt.failed.isEmpty());
    qDeleteAll(held);
}

void TestUtmAuthorization::unresolvableNameFailsAsLookupFailure_data()
{
    QTest::addColumn<bool>("answers"); // NXDOMAIN, or never a word
    QTest::newRow("resolver says NXDOMAIN") << true;
    QTest::newRow("resolver never answers") << false;
}

// The name server of this namespace (resolv.conf: the UTM side's address) is a UDP socket of the
// test's: it answers every query with NXDOMAIN, or never. Either way the attempt ends with the
// lookup's own error, not with the connect time-out that would race a slow lookup.
void TestUtmAuthorization::unresolvableNameFailsAsLookupFailure()
{
    QFETCH(bool, answers);
    // A socket belongs to the network namespace it was created in, whichever process uses it
    // later. It can therefore answer at the UTM side's address while the test itself runs in the
    // agent's namespace.
    const int fd = lab::socketInNamespace(lab::NetnsPair::current().utm, SOCK_DGRAM);
    QVERIFY(fd >= 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    ::inet_pton(AF_INET, lab::NetnsPair::UtmAddress, &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        QFAIL("cannot bind the name server's port");
    }
    QUdpSocket resolver;
    // From here on the QUdpSocket owns the descriptor and closes it; before this call the test has
    // to do so itself, as in the failed bind above.
    QVERIFY(resolver.setSocketDescriptor(fd));
    int queries = 0;
    connect(&resolver, &QUdpSocket::readyRead, this, [&] {
        while (resolver.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray query(int(resolver.pendingDatagramSize()), '\0');
            // The buffer is cut to what was really read, so the length check below works with the
            // true size of the query.
            query.resize(resolver.readDatagram(query.data(), query.size(), &from, &port));
            ++queries;
            // A DNS header has 12 bytes, and the flags changed below lie within it. Queries count
            // even when they stay unanswered, as the last check needs them.
            if (!answers || query.size() < 12)
                continue;
            // Starting from a copy keeps the query's id and question, which the resolver compares
            // before it accepts an answer.
            QByteArray reply = query; // the header and question, turned into the answer
            reply[2] = char(0x81);    // response, recursion desired
            reply[3] = char(0x83);    // recursion available, NXDOMAIN
            resolver.writeDatagram(reply, from, port);
        }
    });

    // Each row looks up a name of its own, so an answer remembered from one cannot decide the
    // other.
    const QString name = QStringLiteral("nowhere%1.test").arg(answers ? "-nx" : "-silent");
    Attempt attempt({name});
    attempt.auth->startWithPassword("alice", "pw");
    // The long limit is for the silent row, where the system's resolver repeats its query several
    // times before it gives up.
    QVERIFY(attempt.failsWith("Socket error: Host not found", 1000, false, 60000));
    // Shows that the lookup reached this name server. Without a query the same error might simply
    // mean that no resolver was in reach.
    QVERIFY(queries > 0);
}

void TestUtmAuthorization::messagesUpToTheBoundAreTaken_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("handled");
    // The limit itself still counts as allowed, so this row and the next differ by a single byte.
    QTest::newRow("at the bound") << UTMAuthorization::MaxIncomingMessageBytes << true;
    QTest::newRow("one byte over") << UTMAuthorization::MaxIncomingMessageBytes + 1 << false;
}

// The answer to "authorize", its "message" padded to the size: taken up to the bound; past it the
// connection is closed and the attempt ends as for any close.
void TestUtmAuthorization::messagesUpToTheBoundAreTaken()
{
    QFETCH(qint64, bytes);
    QFETCH(bool, handled);
    auto utm = startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    const QJsonObject answer = authState(true, "agent_eth");
    QJsonObject padded = answer;
    padded.insert("message", "");
    // Measured with the empty message in place, so the key and its quotation marks are already
    // counted. Each 'x' then adds one byte: with the 82 bytes of this object, a size of 100 would
    // take 18 of them.
    const qsizetype base = QJsonDocument(padded).toJson(QJsonDocument::Compact).size();
    padded.insert("message", QString(bytes - base, QLatin1Char('x')));
    const QString text = QString::fromUtf8(QJsonDocument(padded).toJson(QJsonDocument::Compact));
    QCOMPARE(text.toUtf8().size(), bytes);
    utm->on("version", {Action::send(noUpdate)});
    // Sent as raw text, so that the UTM passes on exactly the bytes counted above.
    utm->on("authorize", {Action::sendRaw(text)});
    Attempt attempt({utmlab::UtmHost});
    attempt.auth->startWithPassword("alice", "pw");
    if (handled) {
        QVERIFY(attempt.completed.wait(lab::scaledMs(20000)));
        QVERIFY(attempt.failed.isEmpty());
    } else {
        // The attempt ends with the same text and the same 1000 ms as after a close by the UTM, so
        // a caller needs no special case for large messages.
        QVERIFY(attempt.failsWith("Unsanctioned disconnect", 1000, false, 20000));
        QVERIFY(attempt.completed.isEmpty());
    }
}

int main(int argc, char** argv)
{
    // The application and the test object are made inside the callback, when the process is
    // already in the agent's namespaces. Sockets opened from then on belong there.
    return lab::runInsideAgentNamespace(argc, argv, [](int count, char** arguments) {
        QCoreApplication app(count, arguments);
        TestUtmAuthorization test;
        return lab::testRunExitCode(QTest::qExec(&test, count, arguments));
    });
}

#include "test_utm_authorization.moc"
