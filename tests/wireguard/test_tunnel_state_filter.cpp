/*
 * Checks how a stream of tunnel states, one per tick, is thinned into reports. Each test starts a
 * new filter and feeds it states in order, as the answer depends on the last reported state and on
 * the number of differing ticks since. Up is reported at once, while a loss after Up must last
 * through 60 silent ticks and is reported at the 61st.
 */
#include <QTest>

#include <optional>

#include "TunnelStateFilter.h"

using wireguard::TunnelStateFilter;
namespace TunnelState = wireguard::TunnelState;

namespace {
// Feeds `count` observations of one state and returns the reports made, in order.
QList<int> feed(TunnelStateFilter& filter, int state, int count)
{
    // Silent ticks add nothing, so an empty list means no report and a repeated report would show
    // as an extra entry.
    QList<int> reports;
    for (int i = 0; i < count; ++i) {
        if (std::optional<int> const report = filter.observe(state).report)
            reports.append(*report);
    }
    return reports;
}
} // namespace

class TunnelStateFilterTest : public QObject {
    Q_OBJECT
private slots:
    void reportsNothingWhileTheFirstHandshakeIsPending()
    {
        TunnelStateFilter filter;
        // 200 ticks are far more than the 61 that confirm a loss, so Down before any Up doesn't
        // count as one.
        QVERIFY(feed(filter, TunnelState::Down, 200).isEmpty());
    }

    void reportsUpAtTheFirstTickThatSeesIt()
    {
        TunnelStateFilter filter;
        QVERIFY(feed(filter, TunnelState::Down, 2).isEmpty());
        QCOMPARE(feed(filter, TunnelState::Up, 1), QList<int>{TunnelState::Up});
        QVERIFY(feed(filter, TunnelState::Up, 10).isEmpty());
    }

    void confirmsALossOnlyAtTheSixtyFirstTick_data()
    {
        QTest::addColumn<int>("lostState");
        QTest::newRow("network error") << TunnelState::NetworkError;
        QTest::newRow("down") << TunnelState::Down;
    }
    void confirmsALossOnlyAtTheSixtyFirstTick()
    {
        QFETCH(int, lostState);
        TunnelStateFilter filter;
        feed(filter, TunnelState::Up, 1);

        // This observation is tick 1 of the wait, so the loop starts at 2 and ends with tick 60
        // still silent; the observation after it confirms.
        TunnelStateFilter::Decision first = filter.observe(lostState);
        QVERIFY(first.startedWaiting);
        QCOMPARE(first.waitingTicks, 1);
        for (int tick = 2; tick <= TunnelStateFilter::ConfirmTicks; ++tick) {
            TunnelStateFilter::Decision const waiting = filter.observe(lostState);
            QVERIFY(!waiting.report);
            QVERIFY(!waiting.startedWaiting);
            QCOMPARE(waiting.waitingTicks, tick);
        }
        QCOMPARE(filter.observe(lostState).report, std::optional<int>(lostState));
        QCOMPARE(filter.lastReportedState(), lostState);
        // 100 further ticks would cover another whole wait, which shows that a confirmed loss
        // isn't reported twice.
        QVERIFY(feed(filter, lostState, 100).isEmpty());
    }

    void anUpTickInBetweenStartsTheCountAgain()
    {
        TunnelStateFilter filter;
        feed(filter, TunnelState::Up, 1);
        QVERIFY(feed(filter, TunnelState::NetworkError, 30).isEmpty());
        // Up is still the last reported state, so its return is silent, yet it clears the 30 ticks
        // counted so far.
        QVERIFY(feed(filter, TunnelState::Up, 1).isEmpty());

        TunnelStateFilter::Decision const restarted = filter.observe(TunnelState::NetworkError);
        QVERIFY(restarted.startedWaiting);
        QCOMPARE(restarted.waitingTicks, 1);
        // One tick above plus 59 here makes 60 silent ones. Had the earlier 30 been kept, the
        // report would fall within this feed.
        QVERIFY(feed(filter, TunnelState::NetworkError, TunnelStateFilter::ConfirmTicks - 1).isEmpty());
        QCOMPARE(feed(filter, TunnelState::NetworkError, 1), QList<int>{TunnelState::NetworkError});
    }

    void aMixedOutageCountsAsOneWait()
    {
        // Down and NetworkError ticks both differ from the last report, so they share one count
        // and the state seen at the confirming tick is the one reported.
        TunnelStateFilter filter;
        feed(filter, TunnelState::Up, 1);
        QVERIFY(feed(filter, TunnelState::Down, 30).isEmpty());
        // 30 + 30 fills the wait, so the next tick reports; a separate count for NetworkError
        // would have reached only 31 there.
        QVERIFY(feed(filter, TunnelState::NetworkError, 30).isEmpty());
        QCOMPARE(feed(filter, TunnelState::NetworkError, 1), QList<int>{TunnelState::NetworkError});
    }

    void recoveryAfterAConfirmedLossIsReportedAtOnce()
    {
        TunnelStateFilter filter;
        feed(filter, TunnelState::Up, 1);
        // The extra tick is what gets the loss reported. With only 60, Up would still be the last
        // report and its return would be silent.
        feed(filter, TunnelState::NetworkError, TunnelStateFilter::ConfirmTicks + 1);
        QCOMPARE(feed(filter, TunnelState::Up, 1), QList<int>{TunnelState::Up});
    }
};

QTEST_GUILESS_MAIN(TunnelStateFilterTest)
#include "test_tunnel_state_filter.moc"
