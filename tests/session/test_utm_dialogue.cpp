// The UTM dialogue on its own: what each message of the UTM leads to in each state, and its
// answer time-out, with time moved by hand.
#include "ManualTimers.h"
#include "UtmDialogue.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// Builds an "auth_state" message. An empty connection type leaves the "connection_type" key out
// altogether, so authState(false) carries just the type and the refusal.
QJsonObject authState(bool authorized, QString const& connectionType = {})
{
    QJsonObject object{{"type", "auth_state"}, {"authorized", authorized}};
    if (!connectionType.isEmpty())
        object.insert("connection_type", connectionType);
    return object;
}

// The answer to "version" that lets the dialogue go on to its authorization request. Sent a second
// time it is out of turn, which answers_data() uses as a case of its own.
const QJsonObject noUpdate{{"type", "update"}, {"need_update", false}};

// A password dialogue whose connection is up, with spies on what it reports.
struct Dialogue {
    // The spies attach in the initializer list, before the body touches the dialogue, so they also
    // record what it sends while it is being opened. Credentials and targets are set before
    // connectionOpened() for the same reason: from there on the dialogue talks.
    Dialogue()
        : dialogue(timers, nullptr)
        , outgoing(&dialogue, &UtmDialogue::outgoing)
        , ended(&dialogue, &UtmDialogue::ended)
        , failOver(&dialogue, &UtmDialogue::failOverWanted)
        , completed(&dialogue, &UtmDialogue::completed)
        , tunnel(&dialogue, &UtmDialogue::tunnelChosen)
        , welcome(&dialogue, &UtmDialogue::welcomeUrlReceived)
        , update(&dialogue, &UtmDialogue::updateRequired)
    {
        // An owner stops the dialogue when it ends, as the authorization does.
        QObject::connect(&dialogue, &UtmDialogue::ended, &dialogue, &UtmDialogue::stop);
        dialogue.usePassword("alice", "pw");
        // The UTM connected to, as its channel verified it.
        dialogue.setKerberosTargets([] { return QStringList{QStringLiteral("utm.test")}; });
        // Opening sends the version message, so each test starts with one entry in outgoing. The
        // address given here comes back as "server_address" in the authorization request.
        dialogue.connectionOpened("192.0.2.7");
    }

    QString lastType() const
    {
        return outgoing.isEmpty() ? QString() : outgoing.last().at(0).toJsonObject().value("type").toString();
    }

    // Members are built in this order and destroyed in reverse: the dialogue needs the timers for
    // its whole life, and the spies need the dialogue when they connect.
    ManualTimerSource timers;
    UtmDialogue dialogue;
    QSignalSpy outgoing, ended, failOver, completed, tunnel, welcome, update;
};

} // namespace

// Qt Test pairs the slots by name: answers_data() fills a table, then answers() runs once for each
// of its rows. Each run builds a fresh Dialogue, so no state passes from one row to the next.
class TestUtmDialogue : public QObject {
    Q_OBJECT
private slots:
    void versionThenAuthorizeRequest();
    void answers_data();
    void answers();
    void connectionTypes_data();
    void connectionTypes();
    void updateDemand_data();
    void updateDemand();
    void answerTimeOutFailsOverAfter180s();
    void answerTimerStopsWithTheAnswer_data();
    void answerTimerStopsWithTheAnswer();
    void secondFactorWaitsForTheCode();
};

void TestUtmDialogue::versionThenAuthorizeRequest()
{
    Dialogue d;
    // The version goes out on opening alone, before the UTM has said anything; the authorization
    // request has to wait for the "update" answer.
    QCOMPARE(d.outgoing.size(), 1);
    const QJsonObject version = d.outgoing.first().at(0).toJsonObject();
    // Whole objects are compared here and below, so a missing, changed or additional key fails the
    // test.
    QCOMPARE(version, (QJsonObject{{"type", "version"}, {"os", "macos"}, {"major", 20}, {"minor", 1}, {"build", 652}}));
    d.dialogue.handle(noUpdate);
    QCOMPARE(d.dialogue.state(), UtmDialogue::State::Authorizing);
    QCOMPARE(d.outgoing.last().at(0).toJsonObject(), (QJsonObject{{"type", "authorize"},
                                                                   {"login", "alice"},
                                                                   {"password", "pw"},
                                                                   {"server_address", "192.0.2.7"}}));
}

// After "update" with no update needed: each sequence of the UTM's messages and the end it leads
// to, either the end of the authorization or a move to another host.
void TestUtmDialogue::answers_data()
{
    // The messages are handled in order and the last one is expected to bring the end. failsOver
    // chooses the signal to look at, and retryMs is in milliseconds although the UTM's "timeout"
    // is in seconds: 30 becomes 30000.
    QTest::addColumn<QList<QJsonObject>>("messages");
    QTest::addColumn<bool>("failsOver");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("retryMs");
    QTest::addColumn<bool>("permanent");

    QJsonObject refused = authState(false);
    refused.insert("timeout", 30);
    refused.insert("message", "Wrong password");
    QJsonObject huge = refused;
    huge.insert("timeout", 1e12);
    QJsonObject negative = refused;
    negative.insert("timeout", -5);
    // There is no "authorized" key here: "permanent" by itself has to end the dialogue, before or
    // after an authorization.
    QJsonObject permanent{{"type", "auth_state"}, {"permanent", true}, {"message", "Account locked"}};
    // Carries the same 30 s as the plain refusal, but is sent after an authorization, where the
    // expected pause is 0 instead of 30000.
    QJsonObject revoked = authState(false);
    revoked.insert("message", "Session revoked");
    revoked.insert("timeout", 30);
    const QJsonObject routes{{"type", "update_routes"}, {"routes", QJsonArray{"10.0.0.0/8"}}};

    QTest::newRow("refused with 30 s") << QList<QJsonObject>{refused} << false << "Wrong password" << qint64(30000) << false;
    QTest::newRow("huge time-out is clamped") << QList<QJsonObject>{huge} << false << "Wrong password"
                                              << qint64(UtmDialogue::MaxUtmRetrySeconds * 1000) << false;
    QTest::newRow("negative time-out is 0") << QList<QJsonObject>{negative} << false << "Wrong password" << qint64(0) << false;
    QTest::newRow("permanent") << QList<QJsonObject>{permanent} << false << "Account locked" << qint64(0) << true;
    QTest::newRow("permanent after authorized")
        << QList<QJsonObject>{authState(true, "agent_eth"), permanent} << false << "Account locked" << qint64(0) << true;
    // The repeated message is identical to the first; it is the state that makes it invalid, not
    // its content.
    QTest::newRow("second authorized") << QList<QJsonObject>{authState(true, "agent_eth"), authState(true, "agent_eth")}
                                       << false << "Invalid State." << qint64(0) << false;
    QTest::newRow("refused after authorized: no time-out")
        << QList<QJsonObject>{authState(true, "agent_eth"), revoked} << false << "Session revoked" << qint64(0) << false;
    QTest::newRow("update out of turn") << QList<QJsonObject>{noUpdate} << false << "Invalid State." << qint64(0) << false;
    QTest::newRow("ztna before authorized")
        << QList<QJsonObject>{{{"type", "ztna"}}} << false << "Invalid State." << qint64(0) << false;
    // "agent_udp" has chosen a tunnel, but nothing has reported it as built, so a route list is
    // still out of turn.
    QTest::newRow("routes before the tunnel is up")
        << QList<QJsonObject>{authState(true, "agent_udp"), routes} << false << "Invalid State." << qint64(0) << false;
    QTest::newRow("tunnel_wg without agent_udp")
        << QList<QJsonObject>{authState(true, "agent_tls"), {{"type", "tunnel_wg"}}} << false << "Invalid State."
        << qint64(0) << false;
    QTest::newRow("no type") << QList<QJsonObject>{{{"message", "hi"}}} << false << "Invalid State." << qint64(0) << false;
    // Failures of single sign-on ask for another host instead of ending the authorization, hence
    // true in the second column. The UTM's own "error" text is passed on when the status is
    // "not_authorized".
    QTest::newRow("sso not authorized")
        << QList<QJsonObject>{{{"type", "sso"}, {"status", "not_authorized"}, {"error", "No such user"}}} << true
        << "No such user" << qint64(0) << false;
    QTest::newRow("sso unknown status") << QList<QJsonObject>{{{"type", "sso"}, {"status", "what"}}} << true
                                        << "SSO authorization protocol is broken" << qint64(0) << false;
}

void TestUtmDialogue::answers()
{
    QFETCH(QList<QJsonObject>, messages);
    QFETCH(bool, failsOver);
    QFETCH(QString, message);
    QFETCH(qint64, retryMs);
    QFETCH(bool, permanent);

    Dialogue d;
    d.dialogue.handle(noUpdate);
    for (const QJsonObject& each : messages)
        d.dialogue.handle(each);
    // One signal must have fired exactly once and the other not at all, so a case that both ends
    // and fails over is caught too.
    QSignalSpy& reported = failsOver ? d.failOver : d.ended;
    QCOMPARE(reported.size(), 1);
    QCOMPARE((failsOver ? d.ended : d.failOver).size(), 0);
    QCOMPARE(reported.first().at(0).toString(), message);
    QCOMPARE(reported.first().at(1).toLongLong(), retryMs);
    // The permanent flag is compared only for an end; in the rows that fail over, that column has
    // no effect.
    if (!failsOver)
        QCOMPARE(reported.first().at(2).toBool(), permanent);
}

void TestUtmDialogue::connectionTypes_data()
{
    QTest::addColumn<QString>("connectionType");
    // An int and not the enumeration, because -1 has to stand for "no tunnel chosen".
    QTest::addColumn<int>("tunnel"); // -1: none
    QTest::addColumn<bool>("completed");
    QTest::newRow("agent_eth") << "agent_eth" << -1 << true;
    QTest::newRow("unknown") << "unknown" << -1 << true;
    // Neither completed nor given a tunnel: the dialogue still counts as authorized and does not
    // end, but reports nothing further.
    QTest::newRow("a type this agent does not know") << "agent_quantum" << -1 << false;
    QTest::newRow("agent_udp") << "agent_udp" << int(UtmDialogue::Tunnel::Wireguard) << false;
    QTest::newRow("agent_tls") << "agent_tls" << int(UtmDialogue::Tunnel::Tls) << false;
}

void TestUtmDialogue::connectionTypes()
{
    QFETCH(QString, connectionType);
    QFETCH(int, tunnel);
    QFETCH(bool, completed);

    Dialogue d;
    d.dialogue.handle(noUpdate);
    QJsonObject authorized = authState(true, connectionType);
    authorized.insert("welcome_url", "https://welcome.test/");
    d.dialogue.handle(authorized);
    QCOMPARE(d.dialogue.state(), UtmDialogue::State::Authorized);
    QCOMPARE(d.completed.size(), completed ? 1 : 0);
    QCOMPARE(d.tunnel.size(), tunnel < 0 ? 0 : 1);
    if (tunnel >= 0)
        QCOMPARE(int(d.tunnel.first().at(0).value<UtmDialogue::Tunnel>()), tunnel);
    // Without a tunnel the welcome page comes at once; with one, when the tunnel is built.
    QCOMPARE(d.welcome.size(), completed ? 1 : 0);
    // The URL may be handed out once only. For "agent_eth" it has already gone out, so both calls
    // add nothing; for "agent_udp" the first call delivers it and the second adds nothing. Either
    // way the count is 1.
    d.dialogue.deliverWelcomeUrl();
    d.dialogue.deliverWelcomeUrl();
    QCOMPARE(d.welcome.size(), 1);
    QVERIFY(d.ended.isEmpty());
}

void TestUtmDialogue::updateDemand_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("accepted");
    // Only a path is accepted, and it is reported unchanged. A full URL to another host or an
    // empty path ends the dialogue without any update being reported.
    QTest::newRow("path on the UTM") << "/updates/agent_20.1.700.deb" << true;
    QTest::newRow("another host") << "https://evil.test/agent.deb" << false;
    QTest::newRow("empty") << "" << false;
}

void TestUtmDialogue::updateDemand()
{
    QFETCH(QString, route);
    QFETCH(bool, accepted);

    Dialogue d;
    // This takes the place of noUpdate as the answer to "version", so the dialogue never reaches
    // its authorization request.
    d.dialogue.handle({{"type", "update"}, {"need_update", true}, {"download_url", route}});
    QCOMPARE(d.outgoing.size(), 1); // the version only: no authorization request
    if (accepted) {
        QCOMPARE(d.update.size(), 1);
        QCOMPARE(d.update.first().at(0).toString(), route);
        QCOMPARE(d.dialogue.state(), UtmDialogue::State::UpdateRequired);
        QVERIFY(d.ended.isEmpty());
    } else {
        QVERIFY(d.update.isEmpty());
        QCOMPARE(d.ended.size(), 1);
    }
}

void TestUtmDialogue::answerTimeOutFailsOverAfter180s()
{
    Dialogue d;
    d.dialogue.handle(noUpdate);
    // Stops one millisecond short of the limit, so the next advance(1) pins the exact moment of
    // the time-out.
    d.timers.advance(UtmDialogue::AnswerTimeoutMs - 1);
    QVERIFY(d.failOver.isEmpty());
    d.timers.advance(1);
    QCOMPARE(d.failOver.size(), 1);
    QCOMPARE(d.failOver.first().at(0).toString(), QString("UTM response timeout has expired"));
    QCOMPARE(d.failOver.first().at(1).toLongLong(), qint64(1000));
    // Ten more periods bring no second report, and the time-out has asked for another host without
    // ending the authorization.
    d.timers.advance(10 * UtmDialogue::AnswerTimeoutMs);
    QCOMPARE(d.failOver.size(), 1); // single-shot
    QVERIFY(d.ended.isEmpty());
}

// What stops the answer timer, and what does not restart it.
void TestUtmDialogue::answerTimerStopsWithTheAnswer_data()
{
    // timesOut tells whether the timer is still running after the answer. A challenge or a request
    // for a second factor is only a step on the way, so the original limit goes on counting.
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("authorized") << authState(true, "agent_eth") << false;
    QTest::newRow("refused") << authState(false) << false; // ends the dialogue
    QTest::newRow("sso challenge") << QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", "utm.test"}}
                                   << true;
    QTest::newRow("second factor asked") << QJsonObject{{"type", "2fa_required"}} << true;
}

void TestUtmDialogue::answerTimerStopsWithTheAnswer()
{
    QFETCH(QJsonObject, answer);
    QFETCH(bool, timesOut);

    Dialogue d;
    d.dialogue.handle(noUpdate);
    // Half the limit passes before the answer and half after it. A timer restarted by the answer
    // or the token would have only half behind it at the end, and the rows that expect a time-out
    // would fail. The halves make up the whole only while AnswerTimeoutMs is even.
    d.timers.advance(UtmDialogue::AnswerTimeoutMs / 2);
    d.dialogue.handle(answer);
    // A token or a code does not restart the timer: it runs from the authorization request.
    d.dialogue.sendToken("token");
    d.timers.advance(UtmDialogue::AnswerTimeoutMs / 2);
    QCOMPARE(d.failOver.size(), timesOut ? 1 : 0);
}

void TestUtmDialogue::secondFactorWaitsForTheCode()
{
    Dialogue d;
    // These two signals matter to this test alone, so their spies are not part of Dialogue.
    QSignalSpy asked(&d.dialogue, &UtmDialogue::requested2FACode);
    QSignalSpy waitingFailed(&d.dialogue, &UtmDialogue::failed2FAWaiting);
    d.dialogue.handle(noUpdate);
    // The "session_id" given here must come back with the code, which the comparison further down
    // checks.
    d.dialogue.handle({{"type", "2fa_required"}, {"session_id", "S-1"}, {"message", "Enter the code"}});
    QCOMPARE(asked.size(), 1);
    QCOMPARE(d.dialogue.state(), UtmDialogue::State::Waiting2FACode);
    // Anything but the result while waiting: back to authorizing, not an end.
    d.dialogue.handle({{"type", "sso"}, {"status", "challenge"}});
    QCOMPARE(waitingFailed.size(), 1);
    QCOMPARE(d.dialogue.state(), UtmDialogue::State::Authorizing);
    // The code is sent after the wait was broken off, in the Authorizing state, and still carries
    // the login and "S-1": leaving the wait must not forget the session.
    d.dialogue.send2FACredits("123456");
    QCOMPARE(d.outgoing.last().at(0).toJsonObject(),
             (QJsonObject{{"type", "2fa_code"}, {"login", "alice"}, {"2fa_code", "123456"}, {"session_id", "S-1"}}));
    d.dialogue.handle(authState(true, "agent_eth"));
    QCOMPARE(d.completed.size(), 1);
    QVERIFY(d.ended.isEmpty());
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestUtmDialogue)
#include "test_utm_dialogue.moc"
