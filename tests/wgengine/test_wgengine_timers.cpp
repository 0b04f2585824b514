// The engine's timers, driven by a hand-moved clock: ticked every 100 ms, and ticked only when the
// engine says its next timer is due, as the session's keep-alive worker does. Both must see the
// same protocol behaviour.
#include "engine_pair.h"

#include <QTest>

#include <functional>

using namespace wgengine;
using namespace std::chrono_literals;

namespace {

constexpr Duration kTickInterval = 100ms;

struct Sent {
    Duration at;
    std::vector<uint8_t> datagram;
    bool isInitiation() const { return loadLe32(datagram.data()) == uint32_t(MessageType::HandshakeInitiation); }
    bool isKeepalive() const { return datagram.size() == transport::kKeepaliveSize; }
};

bool sleepingDriver()
{
    QFETCH_GLOBAL(bool, sleeping);
    return sleeping;
}

// Ticks until `until` (relative to now) and collects what the engine sends; `onSent` may answer.
// The sleeping driver moves the clock straight to each time the engine names; a tick there that
// finds nothing to do fails the test (a worker would wake in vain, or spin).
std::vector<Sent> tickFor(EnginePair &pair, Duration until, const std::function<void(const Sent &)> &onSent = {})
{
    std::vector<Sent> sent;
    const Duration end = pair.clock.monotonic() + until;
    const bool sleeping = sleepingDriver();
    while (pair.clock.monotonic() < end) {
        if (sleeping) {
            const std::optional<Duration> next = pair.tunnel->nextTick();
            if (!next || *next > end) {
                pair.clock.advance(end - pair.clock.monotonic());
                break;
            }
            pair.clock.advance(std::max(*next, pair.clock.monotonic()) - pair.clock.monotonic());
        } else {
            pair.clock.advance(kTickInterval);
        }
        const WireguardResult result = pair.tick();
        if (result.op == WRITE_TO_NETWORK) {
            sent.push_back({pair.clock.monotonic(), pair.output(result)});
            if (onSent)
                onSent(sent.back());
        } else if (const std::optional<Duration> again = sleeping ? pair.tunnel->nextTick() : std::nullopt;
                   again && *again <= pair.clock.monotonic()) {
            QTest::qFail("the engine named a time at which nothing became due", __FILE__, __LINE__);
            break;
        }
    }
    return sent;
}

// A responder that answers every initiation and keeps the tunnel's session going.
std::function<void(const Sent &)> answeringPeer(EnginePair &pair)
{
    return [&pair](const Sent &sent) {
        if (!sent.isInitiation() || !pair.answer(sent.datagram))
            return;
        const auto response = pair.responder->createResponse(++pair.responderIndex, pair.clock.monotonic());
        const WireguardResult confirm = pair.decapsulate(std::vector<uint8_t>(response.begin(), response.end()));
        QCOMPARE(confirm.op, uint32_t(WRITE_TO_NETWORK));
    };
}

}  // namespace

class TestWgEngineTimers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data();
    void unansweredHandshakeRetriesEveryFiveSecondsForNinety();
    void persistentKeepaliveStartsAndKeepsTheTunnel();
    void keepaliveAnswersDataAfterTenSeconds();
    void keepalivesAloneRekeyBeforeTheSessionExpires();
    void keysExpireAndAreErased();
    void unansweredDataStartsANewHandshake();
    void trafficBringsTheNextTickForward();
};

void TestWgEngineTimers::initTestCase_data()
{
    QTest::addColumn<bool>("sleeping");
    QTest::newRow("every 100 ms") << false;
    QTest::newRow("at the named time") << true;
}

void TestWgEngineTimers::unansweredHandshakeRetriesEveryFiveSecondsForNinety()
{
    EnginePair pair;
    const Duration start = pair.clock.monotonic();
    QCOMPARE(pair.force().op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(pair.tick().op, uint32_t(WIREGUARD_DONE));  // forced then ticked at once: one initiation

    const std::vector<Sent> sent = tickFor(pair, 120s);
    QVERIFY(sent.size() >= 15);
    Duration previous = start;
    for (const Sent &s : sent) {
        QVERIFY(s.isInitiation());
        const Duration gap = s.at - previous;
        QVERIFY2(gap >= kRekeyTimeout && gap <= kRekeyTimeout + kRekeyTimeoutJitterMax + kTickInterval,
                 qPrintable(QString::number(gap.count() / 1e9)));
        QVERIFY(pair.answer(s.datagram));  // each retry is a fresh, acceptable initiation
        previous = s.at;
    }
    QVERIFY(sent.back().at - start < kRekeyAttemptTime);
    QVERIFY(sent.back().at - start > kRekeyAttemptTime - kRekeyTimeout - kRekeyTimeoutJitterMax - kTickInterval);
    QCOMPARE(pair.tunnel->stats().time_since_last_handshake, -1);
}

void TestWgEngineTimers::persistentKeepaliveStartsAndKeepsTheTunnel()
{
    EnginePair pair(25);
    const Duration start = pair.clock.monotonic();
    // The first tick brings the tunnel up without any traffic.
    const std::vector<Sent> sent = tickFor(pair, 80s, answeringPeer(pair));
    QVERIFY(sent.size() >= 4);
    QVERIFY(sent[0].isInitiation());
    QCOMPARE(sent[0].at - start, sleepingDriver() ? Duration::zero() : Duration(kTickInterval));
    for (size_t i = 1; i < sent.size(); ++i) {
        QVERIFY(sent[i].isKeepalive());
        QCOMPARE(sent[i].at - sent[i - 1].at, 25s);
    }
}

void TestWgEngineTimers::keepaliveAnswersDataAfterTenSeconds()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(40))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    std::vector<Sent> sent = tickFor(pair, 12s);
    QCOMPARE(sent.size(), size_t(1));
    QVERIFY(sent[0].isKeepalive());
    std::vector<uint8_t> payload;
    QVERIFY(pair.responder->open(sent[0].datagram.data(), sent[0].datagram.size(), payload));

    // Data of our own in between answers the peer already: no keep-alive then.
    QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(40))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    pair.clock.advance(3s);
    QCOMPARE(pair.encapsulate(ipv4Packet(40)).op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(pair.decapsulate(pair.responder->seal({})).op, uint32_t(WIREGUARD_DONE));
    QVERIFY(tickFor(pair, 12s).empty());
}

void TestWgEngineTimers::keepalivesAloneRekeyBeforeTheSessionExpires()
{
    EnginePair pair(30);
    std::vector<Duration> handshakes;
    std::function<void(const Sent &)> peer = answeringPeer(pair);
    const std::vector<Sent> sent = tickFor(pair, 600s, [&](const Sent &s) {
        if (s.isInitiation())
            handshakes.push_back(s.at);
        peer(s);
        QVERIFY(pair.tunnel->stats().time_since_last_handshake < 180);
    });
    QVERIFY(handshakes.size() >= 5);
    for (size_t i = 1; i < handshakes.size(); ++i) {
        QVERIFY(handshakes[i] - handshakes[i - 1] >= kRekeyAfterTime);
        QVERIFY(handshakes[i] - handshakes[i - 1] <= kRekeyAfterTime + 30s + kTickInterval);
    }
}

void TestWgEngineTimers::keysExpireAndAreErased()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    const auto late = pair.responder->seal(ipv4Packet(40));
    pair.clock.advance(kRejectAfterTime);
    QCOMPARE(pair.decapsulate(late).size, uint64_t(WIREGUARD_ERR_CONNECTION_EXPIRED));
    QCOMPARE(pair.tunnel->stats().time_since_last_handshake, 180);
    // No usable keys: an outgoing packet asks for a handshake instead of being sent.
    const WireguardResult result = pair.encapsulate(ipv4Packet(40));
    QCOMPARE(result.size, uint64_t(initiation::kSize));
    QVERIFY(pair.answer(pair.output(result)));

    tickFor(pair, kKeyErasureTime - kRejectAfterTime);
    QCOMPARE(pair.decapsulate(late).size, uint64_t(WIREGUARD_ERR_WRONG_INDEX));
    // The abandoned handshake is gone too: its response no longer matches.
    const auto response = pair.responder->createResponse(7, pair.clock.monotonic());
    QCOMPARE(pair.decapsulate(std::vector<uint8_t>(response.begin(), response.end())).size,
             uint64_t(WIREGUARD_ERR_WRONG_INDEX));
}

void TestWgEngineTimers::unansweredDataStartsANewHandshake()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    pair.clock.advance(1s);
    QCOMPARE(pair.encapsulate(ipv4Packet(40)).op, uint32_t(WRITE_TO_NETWORK));
    const std::vector<Sent> sent = tickFor(pair, 16s);
    QCOMPARE(sent.size(), size_t(1));
    QVERIFY(sent[0].isInitiation());
    QCOMPARE(sent[0].at - (pair.clock.monotonic() - 16s), kKeepaliveTimeout + kRekeyTimeout);
}

// A worker sleeping until the named time must hear at once when a packet or a handshake arms an
// earlier timer, and only then.
void TestWgEngineTimers::trafficBringsTheNextTickForward()
{
    int calls = 0;
    EnginePair pair;
    pair.tunnel->setTimerListener([](void *count) { ++*static_cast<int *>(count); }, &calls);
    const Duration start = pair.clock.monotonic();
    QVERIFY(!pair.tunnel->nextTick());  // no keep-alive, no traffic: nothing armed

    // The first packet starts a handshake, whose retry is due in REKEY_TIMEOUT.
    const WireguardResult initiation = pair.encapsulate(ipv4Packet(40));
    QCOMPARE(initiation.size, uint64_t(initiation::kSize));
    QCOMPARE(calls, 1);
    const std::optional<Duration> retry = pair.tunnel->nextTick();
    QVERIFY(retry && *retry - start >= kRekeyTimeout && *retry - start <= kRekeyTimeout + kRekeyTimeoutJitterMax);

    // The answer ends the retry and sends the queued packet, which wants an answer within
    // KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: later than named, so nobody is woken.
    QVERIFY(pair.answer(pair.output(initiation)));
    const auto response = pair.responder->createResponse(++pair.responderIndex, pair.clock.monotonic());
    QCOMPARE(pair.decapsulate(std::vector<uint8_t>(response.begin(), response.end())).op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(calls, 1);
    QVERIFY(pair.tunnel->nextTick() == start + kKeepaliveTimeout + kRekeyTimeout);

    // The peer's data wants a keep-alive in ten seconds: earlier than named, so the sleeper hears.
    pair.clock.advance(1s);
    QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(40))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    QCOMPARE(calls, 2);
    QVERIFY(pair.tunnel->nextTick() == pair.clock.monotonic() + kKeepaliveTimeout);
    // More of it changes nothing already named, and neither does our answer, which moves it later.
    pair.clock.advance(1s);
    QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(40))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    QCOMPARE(pair.encapsulate(ipv4Packet(40)).op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(calls, 2);
    QVERIFY(pair.tunnel->nextTick() == pair.clock.monotonic() + kKeepaliveTimeout + kRekeyTimeout);
}

QTEST_GUILESS_MAIN(TestWgEngineTimers)
#include "test_wgengine_timers.moc"
