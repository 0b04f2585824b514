// The turns of a device queue's readers: whatever order the readers finish sealing in, what they
// read is sent in the order it was read; a reader that leaves early still passes its turn on, and
// stopping wakes every waiting reader. Parcels: the same order without waiting to send, and a
// parcel's room is not written again before it was sent.
#include "QueueTurns.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using platform::PacketView;
using platform::QueueTurns;
using platform::SendTurn;
using Parcel = QueueTurns::Parcel;

namespace {

using namespace std::chrono_literals;

// Waits for a thread's end, long enough for any machine; a waiter that never wakes fails here.
bool endsInTime(std::future<void>& done)
{
    return done.wait_for(30s) == std::future_status::ready;
}

// Two reads in turn that each produced something, and their tickets (NoTicket for a turn refused).
struct TwoReads {
    std::uint64_t first = QueueTurns::NoTicket;
    std::uint64_t second = QueueTurns::NoTicket;

    TwoReads(QueueTurns& turns, std::atomic<bool> const& stop)
    {
        for (std::uint64_t* ticket : {&first, &second}) {
            if (turns.awaitReadTurn(stop) == QueueTurns::ReadTurn::Taken)
                *ticket = turns.endReadTurn(true);
        }
    }
    bool taken() const { return first != QueueTurns::NoTicket && second != QueueTurns::NoTicket; }
};

// Numbers 0..Count-1 read from a shared source in read turns by several reader threads, and the
// order they were sent in.
struct NumberedReads {
    static constexpr unsigned Count = 4000;
    QueueTurns turns;
    std::atomic<bool> stop{false};
    unsigned next = 0;           // touched only in a read turn
    std::vector<unsigned> sent;  // touched only by the reader sending

    // The next number and its ticket, read in a read turn; false once all are taken.
    bool read(unsigned& number, std::uint64_t& ticket)
    {
        if (turns.awaitReadTurn(stop) != QueueTurns::ReadTurn::Taken)
            return false;
        bool const took = next < Count;
        number = took ? next++ : 0;
        ticket = turns.endReadTurn(took);
        return took;
    }

    // Runs reader(index, random) on `readers` threads until each returns.
    template <class Reader>
    void run(int readers, Reader reader)
    {
        std::vector<std::thread> threads;
        for (int index = 0; index < readers; ++index)
            threads.emplace_back([&reader, index] {
                std::minstd_rand random(unsigned(index) + 1);
                reader(random);
            });
        for (std::thread& thread : threads)
            thread.join();
    }

    // Empty when every number was sent once and in order; else the first place that was not.
    QString misordered() const
    {
        if (sent.size() != Count)
            return QString("sent %1 of %2").arg(sent.size()).arg(Count);
        for (unsigned i = 0; i < Count; ++i) {
            if (sent[i] != i)
                return QString("sent %1 at place %2").arg(sent[i]).arg(i);
        }
        return {};
    }
};

}  // namespace

class TestQueueTurns : public QObject {
    Q_OBJECT

private slots:
    void sendsInReadOrder_data()
    {
        QTest::addColumn<int>("readers");
        QTest::newRow("one reader") << 1;
        QTest::newRow("two readers") << 2;
        QTest::newRow("four readers") << 4;
    }

    // Each reader takes the next number from a shared source in its read turn, "seals" for a
    // random while (so that later reads often finish first), then sends in its send turn.
    void sendsInReadOrder()
    {
        QFETCH(int, readers);
        NumberedReads reads;
        reads.run(readers, [&](std::minstd_rand& random) {
            unsigned number = 0;
            std::uint64_t ticket = 0;
            while (reads.read(number, ticket)) {
                SendTurn turn(reads.turns, ticket, reads.stop);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
                if (turn.await())
                    reads.sent.push_back(number);
            }
        });
        QString const wrong = reads.misordered();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // With several readers the reads overlapped the sealing of earlier ones; alone, never.
        QueueTurns const& turns = reads.turns;
        QVERIFY2(readers == 1 ? turns.overlappedReads() == 0 : turns.overlappedReads() > 0,
                 qPrintable(QString::number(turns.overlappedReads())));
    }

    // A reader that leaves between its read and its send (its sealing threw) still lets the
    // later reads go out.
    void aReaderThatLeavesPassesItsTurnOn()
    {
        QueueTurns turns;
        std::atomic<bool> stop{false};
        TwoReads const reads(turns, stop);
        QVERIFY(reads.taken());
        std::uint64_t const first = reads.first;
        std::future<void> later = std::async(std::launch::async, [&] {
            SendTurn turn(turns, reads.second, stop);
            turn.await();
        });
        try {
            SendTurn turn(turns, first, stop);
            throw std::runtime_error("sealing failed");
        } catch (std::runtime_error const&) {
        }
        QVERIFY(endsInTime(later));
        // A read that produced nothing takes no place in the order.
        QCOMPARE(turns.awaitReadTurn(stop), QueueTurns::ReadTurn::Taken);
        QCOMPARE(turns.endReadTurn(false), QueueTurns::NoTicket);
    }

    // One reader holds the read turn for good (blocked in its read); stopping wakes the reader
    // waiting for the read turn and the one waiting for a send turn that never comes.
    void stoppingWakesEveryWaiter()
    {
        QueueTurns turns;
        std::atomic<bool> stop{false};
        QCOMPARE(turns.awaitReadTurn(stop), QueueTurns::ReadTurn::Taken);
        // Without stop, a bounded wait for the turn ends unanswered.
        QCOMPARE(turns.awaitReadTurn(stop, 20), QueueTurns::ReadTurn::TimedOut);
        std::atomic<QueueTurns::ReadTurn> seen{QueueTurns::ReadTurn::Taken};
        std::future<void> reading = std::async(std::launch::async, [&] { seen = turns.awaitReadTurn(stop); });
        std::atomic<bool> sendAnswered{true};
        std::future<void> sending = std::async(std::launch::async, [&] {
            SendTurn turn(turns, 5, stop);
            sendAnswered = turn.await();
        });
        QCOMPARE(reading.wait_for(50ms), std::future_status::timeout);
        stop = true;
        turns.wakeAll();
        QVERIFY(endsInTime(reading));
        QVERIFY(endsInTime(sending));
        QCOMPARE(seen.load(), QueueTurns::ReadTurn::Stopping);
        QVERIFY(!sendAnswered);
    }

    void parcelsLeaveInReadOrder_data() { sendsInReadOrder_data(); }

    // As above, with parcels: each reader seals its number into one of its two rooms in turn and
    // delivers it. What is sent is read from the room when sent, so a room written again before
    // its parcel left shows as a wrong number.
    void parcelsLeaveInReadOrder()
    {
        QFETCH(int, readers);
        NumberedReads reads;
        std::atomic<unsigned> sentByAnother{0};
        reads.run(readers, [&](std::minstd_rand& random) {
            unsigned rooms[2] = {};
            PacketView views[2] = {};
            Parcel parcels[2];
            auto const send = [&](Parcel const& parcel) noexcept {
                unsigned number = 0;
                std::memcpy(&number, parcel.datagrams[0].data, sizeof number);
                reads.sent.push_back(number);
                if (parcel.datagrams != views && parcel.datagrams != views + 1)
                    sentByAnother.fetch_add(1);
            };
            unsigned number = 0;
            std::uint64_t ticket = 0;
            for (unsigned room = 0;; room = 1 - room) {
                reads.turns.awaitSent(parcels[room]);
                if (!reads.read(number, ticket))
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
                rooms[room] = number;
                views[room] = {reinterpret_cast<unsigned char*>(&rooms[room]), sizeof number};
                parcels[room].ticket = ticket;
                parcels[room].datagrams = &views[room];
                parcels[room].count = 1;
                reads.turns.deliver(parcels[room], send);
            }
            // The rooms live on this stack: the other readers may still send from them.
            reads.turns.awaitSent(parcels[0]);
            reads.turns.awaitSent(parcels[1]);
        });
        QString const wrong = reads.misordered();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // Alone a reader sends all it seals; with others some of its parcels went out from theirs.
        QVERIFY2(readers == 1 ? sentByAnother == 0 : sentByAnother > 0, qPrintable(QString::number(sentByAnother)));
    }

    // A parcel delivered before its place comes is parked, and its owner's wait for it ends only
    // when the reader before it delivers (here an empty parcel: its sealing failed) and so sends
    // both, in order.
    void aParkedParcelLeavesWithTheOneBeforeIt()
    {
        QueueTurns turns;
        std::atomic<bool> stop{false};
        TwoReads const reads(turns, stop);
        QVERIFY(reads.taken());
        std::uint64_t const first = reads.first;

        unsigned char byte = 7;
        PacketView const view{&byte, 1};
        Parcel later;
        later.ticket = reads.second;
        later.datagrams = &view;
        later.count = 1;
        std::vector<std::pair<std::uint64_t, std::size_t>> sent;
        auto const send = [&](Parcel const& parcel) noexcept { sent.emplace_back(parcel.ticket, parcel.count); };
        turns.deliver(later, send);
        QVERIFY(sent.empty());
        turns.awaitSent(Parcel{});  // never delivered: no wait
        std::future<void> waiting = std::async(std::launch::async, [&] { turns.awaitSent(later); });
        QCOMPARE(waiting.wait_for(50ms), std::future_status::timeout);

        Parcel failed;
        failed.ticket = first;
        turns.deliver(failed, send);
        QVERIFY(endsInTime(waiting));
        QCOMPARE(sent, (std::vector<std::pair<std::uint64_t, std::size_t>>{{first, 0}, {reads.second, 1}}));
    }
};

QTEST_GUILESS_MAIN(TestQueueTurns)
#include "test_queue_turns.moc"
