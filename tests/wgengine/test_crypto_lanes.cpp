// The helper lanes that seal or open one batch beside the calling thread: each message of a
// batch is worked on exactly once, and a batch is done, helpers' blocks included, when run()
// returns, however late a helper wakes or however long its block takes.
#include "crypto_lanes.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

using wgengine::CryptoLanes;

class TestCryptoLanes : public QObject {
    Q_OBJECT

private slots:
    void everyMessageOnceAndDoneOnReturn_data()
    {
        QTest::addColumn<bool>("slowBlocks");
        QTest::addColumn<int>("batches");
        QTest::newRow("quick blocks") << false << 3000;
        QTest::newRow("blocks that sleep") << true << 300;
    }

    void everyMessageOnceAndDoneOnReturn()
    {
        QFETCH(bool, slowBlocks);
        QFETCH(int, batches);
        constexpr size_t MaxCount = 300;
        CryptoLanes lanes;
        std::vector<std::atomic<int>> seen(MaxCount);
        std::atomic<unsigned> lanesUsed{0};  // a bit per lane
        std::minstd_rand random(7);
        for (int batch = 0; batch < batches; ++batch) {
            const size_t count = CryptoLanes::kMinSpread + random() % (MaxCount - CryptoLanes::kMinSpread);
            for (size_t i = 0; i < MaxCount; ++i)
                seen[i].store(0, std::memory_order_relaxed);
            lanes.run(count, true, [&](unsigned lane, size_t begin, size_t end) {
                lanesUsed.fetch_or(1u << lane);
                // Slow blocks keep the caller busy long enough for the helpers to wake and join,
                // and often still at work when the caller has taken the last block.
                if (slowBlocks)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                for (size_t i = begin; i < end; ++i)
                    seen[i].fetch_add(1);
            });
            for (size_t i = 0; i < MaxCount; ++i) {
                const int times = seen[i].load();
                if (times != (i < count ? 1 : 0))
                    QFAIL(qPrintable(QString("batch %1 of %2: message %3 worked on %4 times")
                                         .arg(batch).arg(count).arg(i).arg(times)));
            }
        }
        // The helpers did take part (on a machine with more than one core). Quick batches may all
        // end before a helper wakes on a busy machine.
        if (slowBlocks && lanes.lanes() > 1)
            QVERIFY2(lanesUsed.load() > 1, qPrintable(QString::number(lanesUsed.load())));
    }

    // Lanes that were never used, used once, or are asleep between batches all stop when
    // destroyed.
    void stopsWhateverItsHelpersDo()
    {
        { CryptoLanes unused; }
        for (int batch = 0; batch < 3; ++batch) {
            auto lanes = std::make_unique<CryptoLanes>();
            std::atomic<size_t> done{0};
            for (int i = 0; i <= batch; ++i)
                lanes->run(64, true, [&](unsigned, size_t begin, size_t end) { done += end - begin; });
            lanes.reset();
            QCOMPARE(done.load(), size_t(64 * (batch + 1)));
        }
    }
};

QTEST_GUILESS_MAIN(TestCryptoLanes)
#include "test_crypto_lanes.moc"
