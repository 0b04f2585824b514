// The control connection's host fail-over, with connections that are refused at once and time
// moved by hand: the order of the hosts, and the pause between full rounds of the list.
#include "ManualTimers.h"
#include "UtmChannel.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Every probe is refused on the next pass of the event loop, as a closed port answers.
class RefusedChannel : public UtmChannel {
public:
    using UtmChannel::UtmChannel;

    QStringList probes;
    bool refuse = true;

protected:
    void sendHttpsRequest(QString const& host) override
    {
        probes.append(host);
        if (refuse)
            QTimer::singleShot(0, this, [this] { failOver(QStringLiteral("Socket error: Connection refused"), 1000); });
    }
};

// Runs the event loop long enough for an unpaused fail-over to go round the list many times.
void settle()
{
    for (int i = 0; i < 300; ++i)
        QCoreApplication::processEvents();
}

const QString A = QStringLiteral("a.utm.test");
const QString B = QStringLiteral("b.utm.test");

} // namespace

class TestUtmChannel : public QObject {
    Q_OBJECT
private slots:
    void oneHostEndsAtTheFirstFailure();
    void refusingHostsPauseBetweenRounds();
    void pauseGrowsToItsBound();
    void successResetsThePause();
};

void TestUtmChannel::oneHostEndsAtTheFirstFailure()
{
    ManualTimerSource timers;
    RefusedChannel channel({A}, timers, nullptr);
    QSignalSpy lost(&channel, &UtmChannel::lost);
    channel.open({});
    settle();
    QCOMPARE(channel.probes, QStringList{A});
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost.first().at(1).toLongLong(), qint64(1000));
}

void TestUtmChannel::refusingHostsPauseBetweenRounds()
{
    ManualTimerSource timers;
    RefusedChannel channel({A, B}, timers, nullptr);
    QSignalSpy lost(&channel, &UtmChannel::lost);
    channel.open({});
    settle();
    // The first round: A's five tries, then B's five and the one without counting.
    QCOMPARE(channel.probes, QStringList({A, A, A, A, A, B, B, B, B, B, B}));
    timers.advance(UtmChannel::FirstRoundPauseMs - 1);
    settle();
    QCOMPARE(channel.probes.size(), 11);
    timers.advance(1);
    settle();
    // The next round, then the longer pause.
    QCOMPARE(channel.probes.mid(11), QStringList({A, A, A, A, A, A, B, B, B, B, B, B}));
    timers.advance(2 * UtmChannel::FirstRoundPauseMs - 1);
    settle();
    QCOMPARE(channel.probes.size(), 23);
    QVERIFY(lost.isEmpty());
}

void TestUtmChannel::pauseGrowsToItsBound()
{
    ManualTimerSource timers;
    RefusedChannel channel({A, B}, timers, nullptr);
    channel.open({});
    settle();
    qint64 expected = UtmChannel::FirstRoundPauseMs;
    for (int round = 0; round < 8; ++round) {
        const qsizetype before = channel.probes.size();
        timers.advance(expected - 1);
        settle();
        QCOMPARE(channel.probes.size(), before);
        timers.advance(1);
        settle();
        QCOMPARE(channel.probes.size(), before + 12);
        expected = std::min<qint64>(expected * 2, UtmChannel::LongestRoundPauseMs);
    }
    QCOMPARE(expected, qint64(UtmChannel::LongestRoundPauseMs));
}

void TestUtmChannel::successResetsThePause()
{
    ManualTimerSource timers;
    RefusedChannel channel({A, B}, timers, nullptr);
    channel.open({});
    settle();
    timers.advance(UtmChannel::FirstRoundPauseMs);
    settle();
    // The third round begins with a host that answers, and the authorization succeeds there.
    channel.refuse = false;
    timers.advance(2 * UtmChannel::FirstRoundPauseMs);
    settle();
    QCOMPARE(channel.probes.size(), 24);
    channel.noteSuccess();
    // Later that connection fails, and so does every host after it.
    channel.refuse = true;
    channel.failOver(QStringLiteral("Socket error: The remote host closed the connection"), 1000);
    settle();
    const qsizetype afterRound = channel.probes.size();
    QVERIFY(afterRound > 24);
    timers.advance(UtmChannel::FirstRoundPauseMs);
    settle();
    QVERIFY2(channel.probes.size() > afterRound, "the pause after a success starts again from the first");
}

QTEST_GUILESS_MAIN(TestUtmChannel)
#include "test_utm_channel.moc"
