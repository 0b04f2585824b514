// The real agent-service under a fast clock against a UTM that keeps the connection alive (it
// answers every ping) but never answers the authorization request: the 180 s answer time-out
// ends the attempt.
#include "AgentServiceChannel.h"
#include "FastClock.h"
#include "LabTestMain.h"
#include "Prerequisite.h"
#include "UtmLab.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

// Slow enough that the 5 s connect time-out (1 s here) holds on a loaded machine.
constexpr int ClockFactor = 5;
constexpr int AnswerTimeoutSeconds = 180;

} // namespace

class TestAnswerTimeout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void silentUtmEndsTheAttempt();

private:
    utmlab::Lab lab;
};

void TestAnswerTimeout::initTestCase()
{
    KAVRO_REQUIRE(lab::canRunAgentService(), "needs root for its own network and mount namespaces");
    QVERIFY(utmlab::setUp(lab, QStringLiteral("utm.kavro.local")));
}

void TestAnswerTimeout::silentUtmEndsTheAttempt()
{
    auto utm = utmlab::startUtm(lab.server, utmlab::UtmAddress);
    QVERIFY(utm);
    utm->on("version", {TestUtm::Action::send({{"type", "update"}, {"need_update", false}})});
    // No rule for "authorize": it is received and never answered.

    lab::ServiceProcess service(lab::agentServiceProgram());
    QVERIFY(lab::useFastClock(service, ClockFactor));
    std::unique_ptr<lab::ChannelClient> client;
    qsizetype seen = 0;
    QVERIFY(lab::startServiceWithClient(service, client, &seen));

    QElapsedTimer elapsed;
    elapsed.start();
    client->send({{"type", "authorize"}, {"utm_host", utmlab::UtmHost}, {"login", "alice"}, {"password", "pw"}});
    const auto failed = client->takeNext([](const QJsonObject& o) { return lab::isAuthState(o, 1); }, &seen,
                                         (AnswerTimeoutSeconds / ClockFactor + 60) * 1000);
    if (!failed)
        qWarning().noquote() << "service log:\n" << service.log();
    QVERIFY(failed);
    QCOMPARE(failed->value("message").toString(), QString("UTM response timeout has expired"));
    QCOMPARE(failed->value("timeout").toInteger(), qint64(1000));
    QCOMPARE(utm->receivedOfType("authorize").size(), 1);
    // Not some shorter time-out: the fast clock runs at a fixed rate, so this bound holds however
    // loaded the machine is (the pings every 30 s kept the connection up meanwhile).
    QVERIFY2(elapsed.elapsed() >= qint64(AnswerTimeoutSeconds) * 1000 / ClockFactor * 9 / 10,
             qPrintable(QString::number(elapsed.elapsed())));
}

int main(int argc, char** argv)
{
    return lab::runServiceTestInAgentNamespace<TestAnswerTimeout>(argc, argv);
}

#include "test_answer_timeout.moc"
