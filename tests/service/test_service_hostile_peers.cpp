// The real agent-service against local users who misuse its world-reachable socket: each peer
// runs as user "nobody", and what the service holds is read from /proc.

#include "PrivateTmpTestMain.h"
#include "ServiceTestSupport.h"

using namespace servicetest;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// What a dropped peer may leave behind in the service: the line limit and one read, with room
// for the allocator's own slack.
constexpr qint64 allowedGrowthKiB = 16 * 1024;
#ifdef KAVRO_SANITIZED
// AddressSanitizer keeps freed memory in quarantine, so there the resident size says nothing about
// what the service holds; the plain build checks it, the sanitizer build checks the accesses.
constexpr bool residentSizeShowsWhatIsHeld = false;
#else
constexpr bool residentSizeShowsWhatIsHeld = true;
#endif

const QString hostileClient = QStringLiteral(KAVRO_HOSTILE_CLIENT_PATH);

} // namespace

class TestServiceHostilePeers : public QObject {
    Q_OBJECT

    std::unique_ptr<lab::ServiceProcess> service;

    qint64 pid() const { return service->processId(); }

    // A well-behaved client is served, then leaves; the service settles back to serving nobody.
    bool wellBehavedClientIsServed()
    {
        lab::ChannelClient client;
        if (!connectServed(client))
            return false;
        client.disconnectFromService();
        return true;
    }

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for a private /tmp");
    }

    void init()
    {
        service = std::make_unique<lab::ServiceProcess>(agentServicePath());
        // Without debug lines: the log stays small however much the peers send.
        QVERIFY(service->start({}));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "service log:\n" + QString::fromUtf8(service->log().right(20000));
        service.reset();
    }

    void endlessLineIsDroppedWithItsBytes()
    {
        QVERIFY(wellBehavedClientIsServed());
        const qint64 before = residentKiB(pid());
        const NobodyRun run = runAsNobody(hostileClient, {QStringLiteral("long-line"), QString::number(256 * MiB)}, 60000);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY(service->waitForLog("Too long line"));
        QVERIFY(wellBehavedClientIsServed());
        const qint64 after = residentKiB(pid());
        if (residentSizeShowsWhatIsHeld)
            QVERIFY2(after - before < allowedGrowthKiB, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
        QCOMPARE(service->log().count("Too long line"), 1);
    }

    void peerThatNeverReadsIsDropped()
    {
        QVERIFY(wellBehavedClientIsServed());
        const qint64 before = residentKiB(pid());
        const NobodyRun run = runAsNobody(hostileClient, {QStringLiteral("never-read"), QString::number(2'000'000)}, 60000);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY(wellBehavedClientIsServed());
        const qint64 after = residentKiB(pid());
        if (residentSizeShowsWhatIsHeld)
            QVERIFY2(after - before < allowedGrowthKiB, qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
    }

    void immediateReconnectsAreServed()
    {
        const NobodyRun run = runAsNobody(hostileClient, {QStringLiteral("reconnect"), QStringLiteral("200")}, 60000);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY(run.output.contains("served 200, refused 0 of 200"));
    }

    void manyConnectionsLeaveNothingBehind()
    {
        struct Held {
            qsizetype descriptors;
            qint64 residentKiB;
        };
        // Measured while a served client is connected, after a round trip with it, so that the
        // connection it replaced has surely been destroyed.
        const auto measure = [this](lab::ChannelClient& client) -> std::optional<Held> {
            if (!connectServed(client))
                return std::nullopt;
            const qsizetype from = client.received.size();
            client.send(json(R"({"message_type":10})"));
            if (!client.waitForMessageType(14, 5000, from))
                return std::nullopt;
            return Held{openDescriptors(pid()), residentKiB(pid())};
        };
        std::optional<Held> before;
        {
            lab::ChannelClient client;
            before = measure(client);
        }
        QVERIFY(before);
        const NobodyRun run = runAsNobody(hostileClient, {QStringLiteral("reconnect"), QStringLiteral("1000")}, 120000);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        lab::ChannelClient client;
        const std::optional<Held> after = measure(client);
        QVERIFY(after);
        QCOMPARE(after->descriptors, before->descriptors);
        const qint64 growth = after->residentKiB - before->residentKiB;
        if (residentSizeShowsWhatIsHeld)
            QVERIFY2(growth < 4 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));
    }

    // One peer sending request after refused request gets a bounded number of log lines, and
    // its requests are still answered.
    void warningsOfOnePeerAreLimited()
    {
        QList<QJsonObject> lines(300, json(R"({"message_type":7,"message":{}})"));
        lines << json(R"({"message_type":10})");
        const UnprivilegedRun run = runUnprivileged(14, lines);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(service->waitForLog("further ones are not logged"));
        const qsizetype logged = service->log().count("error. client must run as administrator group.");
        QVERIFY2(logged >= 1 && logged <= 20, qPrintable(QString::number(logged)));
    }
};

KAVRO_PRIVATE_TMP_TEST_MAIN(TestServiceHostilePeers)
#include "test_service_hostile_peers.moc"
