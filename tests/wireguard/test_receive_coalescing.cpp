#include <QTest>

#include <vector>

#include "ReceiveCoalescing.h"

using wireguard::ReceiveCoalescing;
using Step = ReceiveCoalescing::Step;

namespace {

constexpr std::size_t Slots = 256;
constexpr std::size_t SlotDatagramSize = 2048 + 32;
constexpr std::size_t Overhead = 32;

// A receive of `datagrams` datagrams of `size` bytes each, every one opening into a packet; or,
// with no datagrams, a receive that found the socket empty.
struct Event {
    std::size_t datagrams = 0;
    std::size_t size = 0;
};
using Events = std::vector<Event>;

Event receive(std::size_t datagrams, std::size_t size) { return {datagrams, size}; }
constexpr Event empty{};

// Drives the policy as the socket reader does and writes down its answers, one word per event:
// for a receive "B" when it started a burst and an "F" per flush (or "-" for neither); for an
// empty socket H(old), W(ait a window), F(lush) or R(elease the pages).
QString transcript(Events const& events)
{
    ReceiveCoalescing coalescing(Slots, SlotDatagramSize);
    QStringList words;
    for (Event const& event : events) {
        QString word;
        if (event.datagrams == 0) {
            switch (coalescing.socketEmpty()) {
            case Step::Hold: word = "H"; break;
            case Step::WaitWindow: word = "W"; break;
            case Step::Flush: word = "F"; break;
            case Step::ReleasePages: word = "R"; break;
            }
            words << word;
            continue;
        }
        if (coalescing.received(event.datagrams, event.size))
            word += "B";
        std::size_t next = 0;
        while (next < event.datagrams) {
            if (coalescing.beforeOpening() == Step::Flush)
                word += "F";
            std::size_t count = 0;
            bool largeTaken = false;
            for (; count < coalescing.freeSlots() && next < event.datagrams; ++count, ++next) {
                bool const fits = coalescing.fits(event.size);
                if (!fits && largeTaken)
                    break;
                largeTaken = largeTaken || !fits;
            }
            if (coalescing.opened(count, count, count * (event.size - Overhead), largeTaken) == Step::Flush)
                word += "F";
        }
        words << (word.isEmpty() ? QString("-") : word);
    }
    return words.join(' ');
}

} // namespace

Q_DECLARE_METATYPE(Events)

class ReceiveCoalescingTest : public QObject {
    Q_OBJECT
private slots:
    void answersWhatTheReaderDoes_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<QString>("answers");
        Event const segment = receive(1, 1452);
        Event const tenSegments = receive(10, 1452);

        // A ping is written as soon as the socket is empty, and an idle socket is waited on.
        QTest::newRow("lone ping") << Events{receive(1, 84), empty, receive(1, 84), empty, empty} << "- F - F H";
        // After a write of several full-sized packets the held ones wait windows while datagrams
        // keep coming, at most four; the burst's pages go back once the socket stays empty.
        QTest::newRow("bulk flow") << Events{tenSegments, empty, segment, empty, segment, empty, segment, empty,
                                             segment, empty, segment, empty, empty, empty}
                                   << "B F - W - W - W - W - F R H";
        // A window that brought nothing ends the hold: a paused flow waits one window at most,
        // and its lone last packet makes no bulk flow of the next.
        QTest::newRow("paused flow") << Events{tenSegments, empty, segment, empty, empty, segment, empty}
                                     << "B F - W F - F";
        // Runs of acknowledgements are many packets but few bytes: never held for a window.
        QTest::newRow("acknowledgement runs") << Events{receive(20, 84), empty, receive(20, 84), empty}
                                              << "B F - F";
        // Full slots are written before the next datagram opens, within a receive or at the next.
        QTest::newRow("slots full") << Events{receive(300, 1452), empty, receive(Slots - 44, 1452), segment, empty}
                                    << "BF W - F W";
        // The large buffer holds one packet: written at once, one write per large datagram.
        QTest::newRow("large packets") << Events{receive(1, 9000), receive(3, 9000), empty}
                                       << "BF FFF R";
    }

    void answersWhatTheReaderDoes()
    {
        QFETCH(Events, events);
        QFETCH(QString, answers);
        QCOMPARE(transcript(events), answers);
    }
};

QTEST_GUILESS_MAIN(ReceiveCoalescingTest)
#include "test_receive_coalescing.moc"
