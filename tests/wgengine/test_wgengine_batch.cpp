// Batches of packets through the engine: the same results, counters and statistics as one call
// per packet, each failure kept to its own item, and a session that may end while a batch is
// sealed or opened on other threads.
#include "engine_pair.h"
#include "wgengine.h"

#include <QTest>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

using namespace wgengine;
using namespace std::chrono_literals;

namespace {

QByteArray bytesOf(const uint8_t *data, size_t size) { return QByteArray(reinterpret_cast<const char *>(data), int(size)); }
QByteArray bytesOf(const std::vector<uint8_t> &v) { return bytesOf(v.data(), v.size()); }

// Inputs and one output slot each, kept alive for the items that point into them.
struct Batch {
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<WgEngineBatchItem> items;

    void add(std::vector<uint8_t> input, size_t outputCapacity = 2048)
    {
        inputs.push_back(std::move(input));
        outputs.emplace_back(outputCapacity);
    }
    WgEngineBatchItem *prepare()
    {
        items.clear();
        for (size_t i = 0; i < inputs.size(); ++i)
            items.push_back({inputs[i].data(), uint32_t(inputs[i].size()), outputs[i].empty() ? nullptr : outputs[i].data(),
                             uint32_t(outputs[i].size()), {}});
        return items.data();
    }
    QByteArray output(size_t i) const { return bytesOf(items[i].output, items[i].result.size); }
};

std::vector<uint8_t> mixedPacket(size_t i)
{
    return i % 3 == 2 ? ipv6Packet(100 + 37 * i % 1300) : ipv4Packet(40 + 53 * i % 1380, uint8_t(i));
}

uint64_t counterOf(const uint8_t *message) { return loadLe64(message + transport::kCounter); }

// Batches opened the way the service's UDP reader opens them while it falls behind: each begun
// while the one before may still be opening (the begin ends it), the last one ended. Every item
// keeps what it must come to: an op, or an error code, and for a packet its content.
class Pipeline {
public:
    explicit Pipeline(EnginePair &pair) : pair_(pair) {}

    struct Item {
        std::vector<uint8_t> datagram;
        uint32_t expected;
        std::vector<uint8_t> packet;  // for a packet written to the tunnel
    };
    // Begins a batch; false when the engine would not begin it.
    bool begin(std::vector<Item> items)
    {
        Batch &batch = batches_.emplace_back();
        for (Item &item : items) {
            batch.add(item.datagram);
            expected_.push_back(std::move(item));
        }
        return pair_.tunnel->decapsulateBatchBegin(batch.prepare(), batch.inputs.size());
    }
    void end() { pair_.tunnel->decapsulateBatchEnd(); }
    // Every item's result, in the order they were given; the first that differs.
    QString mismatch() const
    {
        size_t n = 0;
        for (const Batch &batch : batches_) {
            for (size_t i = 0; i < batch.items.size(); ++i, ++n) {
                const WireguardResult result = batch.items[i].result;
                const uint32_t got = result.op == WIREGUARD_ERROR ? uint32_t(result.size) : result.op;
                if (got != expected_[n].expected)
                    return QStringLiteral("item %1: %2 instead of %3").arg(n).arg(got).arg(expected_[n].expected);
                if (!expected_[n].packet.empty() && batch.output(i) != bytesOf(expected_[n].packet))
                    return QStringLiteral("item %1: other content").arg(n);
            }
        }
        return {};
    }
    Item packet(size_t size, uint8_t fill)
    {
        std::vector<uint8_t> plain = ipv4Packet(size, fill);
        return {pair_.responder->seal(plain), WRITE_TO_TUNNEL_IPV4, plain};
    }
    std::vector<Item> packets(size_t count, uint8_t fill)
    {
        std::vector<Item> items;
        for (size_t i = 0; i < count; ++i)
            items.push_back(packet(60 + 11 * i, uint8_t(fill + i)));
        return items;
    }

private:
    EnginePair &pair_;
    std::deque<Batch> batches_;  // the items point into them until they are ended
    std::vector<Item> expected_;
};

}  // namespace

class TestWgEngineBatch : public QObject {
    Q_OBJECT

private slots:
    void batchesMatchOneCallPerPacket();
    void failuresStayWithTheirItems();
    void withoutASessionTheBatchWaitsForTheHandshake();
    void batchesOutliveTheKeysTheyUse();
    void concurrentSealersKeepEachCallersOrder();
    void begunBatchesAcceptInOrder();
    void onlyLargeRunsOfTransportDataAreBegun();
};

void TestWgEngineBatch::batchesMatchOneCallPerPacket()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    constexpr size_t Count = 64;  // enough for every lane of a many-core machine
    const WireguardStats before = pair.tunnel->stats();

    // Sealed back to back, as the service lays them out for one segmented send.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> sealed(Count * 2048);
    std::vector<WgEngineBatchItem> items;
    size_t used = 0;
    for (size_t i = 0; i < Count; ++i) {
        packets.push_back(mixedPacket(i));
        items.push_back({packets[i].data(), uint32_t(packets[i].size()), sealed.data() + used,
                         uint32_t(sealed.size() - used), {}});
        used += wgengine_transport_size(uint32_t(packets[i].size()));
    }
    pair.tunnel->encapsulateBatch(items.data(), Count, true);
    uint64_t sentBytes = 0;
    for (size_t i = 0; i < Count; ++i) {
        QCOMPARE(items[i].result.op, uint32_t(WRITE_TO_NETWORK));
        QCOMPARE(items[i].result.size, uint64_t(wgengine_transport_size(uint32_t(packets[i].size()))));
        // One counter after the other in the items' order: the peer's window sees them in order.
        QCOMPARE(counterOf(items[i].output), uint64_t(i + 1));  // 0 went with the handshake's confirmation
        std::vector<uint8_t> payload;
        QVERIFY(pair.responder->open(items[i].output, items[i].result.size, payload));
        QCOMPARE(bytesOf(payload).left(int(packets[i].size())), bytesOf(packets[i]));
        sentBytes += items[i].result.size;
    }

    Batch received;
    for (size_t i = 0; i < Count; ++i)
        received.add(pair.responder->seal(mixedPacket(i)));
    pair.tunnel->decapsulateBatch(received.prepare(), Count, true);
    uint64_t receivedBytes = 0;
    for (size_t i = 0; i < Count; ++i) {
        QCOMPARE(received.items[i].result.op, uint32_t(i % 3 == 2 ? WRITE_TO_TUNNEL_IPV6 : WRITE_TO_TUNNEL_IPV4));
        QCOMPARE(received.output(i), bytesOf(mixedPacket(i)));
        receivedBytes += received.inputs[i].size();
    }
    const WireguardStats after = pair.tunnel->stats();
    QCOMPARE(after.tx_bytes - before.tx_bytes, sentBytes);
    QCOMPARE(after.rx_bytes - before.rx_bytes, receivedBytes);
    QCOMPARE(after.estimated_loss, 0.0f);

    // The one-by-one calls carry on from the batch's counters.
    QCOMPARE(pair.encapsulate(ipv4Packet(60)).op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(counterOf(pair.out.data()), uint64_t(Count + 1));
    QCOMPARE(pair.decapsulate(received.inputs[5]).size, uint64_t(WIREGUARD_ERR_REPLAYED));
}

void TestWgEngineBatch::failuresStayWithTheirItems()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    const auto acceptedBefore = pair.responder->seal(ipv4Packet(48, 0x70));
    QCOMPARE(pair.decapsulate(acceptedBefore).op, uint32_t(WRITE_TO_TUNNEL_IPV4));

    Batch batch;
    std::vector<uint32_t> expected;  // op, or the error code for an error
    const auto expect = [&](std::vector<uint8_t> input, uint32_t result, size_t capacity = 2048) {
        batch.add(std::move(input), capacity);
        expected.push_back(result);
    };
    for (int i = 0; i < 10; ++i)
        expect(pair.responder->seal(ipv4Packet(60 + i)), WRITE_TO_TUNNEL_IPV4);
    expect(batch.inputs[3], WIREGUARD_ERR_REPLAYED);  // repeated within the batch: only the first counts
    expect(acceptedBefore, WIREGUARD_ERR_REPLAYED);   // accepted by an earlier call
    auto tampered = pair.responder->seal(ipv4Packet(80));
    tampered[transport::kPayload + 5] ^= 1;
    expect(tampered, WIREGUARD_ERR_INVALID_AEAD);
    auto unknownIndex = pair.responder->seal(ipv4Packet(80));
    unknownIndex[transport::kReceiver] ^= 0xff;
    expect(unknownIndex, WIREGUARD_ERR_WRONG_INDEX);
    expect(pair.responder->seal({}), WIREGUARD_DONE);  // keep-alive
    expect(pair.responder->seal(ipv4Packet(1400)), WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL, 1000);
    expect(std::vector<uint8_t>(transport::kOverhead - 1, 4), WIREGUARD_ERR_INVALID_PACKET);
    // Another kind of message in the middle is handled alone, in its place.
    std::vector<uint8_t> peerInitiation(initiation::kSize, 0);
    peerInitiation[0] = uint8_t(MessageType::HandshakeInitiation);
    expect(peerInitiation, WIREGUARD_ERR_UNEXPECTED_PACKET);
    for (int i = 0; i < 20; ++i)
        expect(pair.responder->seal(ipv6Packet(200 + i)), WRITE_TO_TUNNEL_IPV6);

    pair.tunnel->decapsulateBatch(batch.prepare(), batch.inputs.size(), true);
    for (size_t i = 0; i < expected.size(); ++i) {
        const WireguardResult result = batch.items[i].result;
        const uint32_t got = result.op == WIREGUARD_ERROR ? uint32_t(result.size) : result.op;
        if (got != expected[i])
            QFAIL(qPrintable(QStringLiteral("item %1: %2 instead of %3").arg(i).arg(got).arg(expected[i])));
    }
    // The tampered message did not spend its counter: a correct one with that counter follows.
    QVERIFY(pair.tunnel->stats().estimated_loss > 0.0f);
}

void TestWgEngineBatch::withoutASessionTheBatchWaitsForTheHandshake()
{
    EnginePair pair;
    Batch batch;
    for (size_t i = 0; i < 20; ++i)
        batch.add(ipv4Packet(60 + i, uint8_t(i)));
    pair.tunnel->encapsulateBatch(batch.prepare(), batch.inputs.size(), true);
    QCOMPARE(batch.items[0].result.op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(batch.items[0].result.size, uint64_t(initiation::kSize));
    for (size_t i = 1; i < batch.items.size(); ++i)
        QCOMPARE(batch.items[i].result.op, uint32_t(WIREGUARD_DONE));

    QVERIFY(pair.answer(std::vector<uint8_t>(batch.items[0].output, batch.items[0].output + initiation::kSize)));
    const auto response = pair.responder->createResponse(7, pair.clock.monotonic());
    const WireguardResult confirm = pair.decapsulate(std::vector<uint8_t>(response.begin(), response.end()));
    std::vector<uint8_t> payload;
    QVERIFY(pair.responder->open(pair.out.data(), confirm.size, payload));
    // The latest packet waited and goes with the confirmation.
    QCOMPARE(bytesOf(payload).left(79), bytesOf(ipv4Packet(79, 19)));
}

void TestWgEngineBatch::batchesOutliveTheKeysTheyUse()
{
    // One thread opens and seals batches while another replaces the session again and again:
    // a batch still working with keys the tunnel has let go must not touch freed memory.
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    constexpr size_t Count = 48;
    std::vector<Batch> incoming(200);
    for (Batch &batch : incoming)
        for (size_t i = 0; i < Count; ++i)
            batch.add(pair.responder->seal(ipv4Packet(100 + i)));
    std::atomic<bool> started{false}, done{false};
    std::atomic<int> opened{0}, handshakes{0};
    std::thread batches([&] {
        Batch outgoing;
        for (size_t i = 0; i < Count; ++i)
            outgoing.add(ipv4Packet(300 + i), 4096);
        for (Batch &batch : incoming) {
            pair.tunnel->decapsulateBatch(batch.prepare(), Count, true);
            for (const WgEngineBatchItem &item : batch.items)
                opened += item.result.op == WRITE_TO_TUNNEL_IPV4;
            if (!started) {
                // The rest of the batches run while the keys are being replaced.
                started = true;
                while (handshakes == 0)
                    std::this_thread::yield();
            }
            pair.tunnel->encapsulateBatch(outgoing.prepare(), Count, true);
        }
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    // The clock stands still: the engine keeps its timestamps increasing by itself.
    do {
        QVERIFY(!pair.handshake().empty());
        ++handshakes;
    } while (!done);
    batches.join();
    // The first batch opened whole; once the keys were replaced twice, nothing more may.
    QVERIFY(opened >= int(Count));
    QVERIFY(opened <= int(incoming.size() * Count));
}

void TestWgEngineBatch::concurrentSealersKeepEachCallersOrder()
{
    // The readers of a multi-queue device seal at once, each its own flows: every counter is
    // used once, each caller's packets carry increasing counters in the order it gave them, and
    // every datagram opens to its packet.
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    constexpr size_t Callers = WGENGINE_SEALING_CALLERS;
    constexpr size_t Batches = 40;
    constexpr size_t Count = 32;
    std::vector<std::vector<std::vector<uint8_t>>> sealed(Callers);
    std::vector<std::thread> callers;
    for (size_t caller = 0; caller < Callers; ++caller) {
        callers.emplace_back([&, caller] {
            for (size_t b = 0; b < Batches; ++b) {
                Batch batch;
                for (size_t i = 0; i < Count; ++i) {
                    std::vector<uint8_t> packet = ipv4Packet(200 + i * 7, uint8_t(caller));
                    packet[100] = uint8_t(b);
                    packet[101] = uint8_t(i);
                    batch.add(std::move(packet));
                }
                // Only the first caller to find the lanes free spreads; the others seal alone.
                pair.tunnel->encapsulateBatch(batch.prepare(), Count, true);
                for (const WgEngineBatchItem &item : batch.items)
                    sealed[caller].emplace_back(item.output, item.output + (item.result.op == WRITE_TO_NETWORK ? item.result.size : 0));
            }
        });
    }
    for (std::thread &caller : callers)
        caller.join();

    std::vector<bool> seen(Callers * Batches * Count + 1); // counter 0 confirmed the handshake
    for (size_t caller = 0; caller < Callers; ++caller) {
        QCOMPARE(sealed[caller].size(), Batches * Count);
        uint64_t previous = 0;
        for (size_t n = 0; n < sealed[caller].size(); ++n) {
            const std::vector<uint8_t> &datagram = sealed[caller][n];
            QVERIFY(!datagram.empty());
            const uint64_t counter = counterOf(datagram.data());
            QVERIFY(counter < seen.size());
            QVERIFY(!seen[counter]);
            seen[counter] = true;
            QVERIFY(n == 0 || counter > previous);
            previous = counter;
            std::vector<uint8_t> payload;
            QVERIFY(pair.responder->open(datagram.data(), datagram.size(), payload));
            std::vector<uint8_t> expected = ipv4Packet(200 + n % Count * 7, uint8_t(caller));
            expected[100] = uint8_t(n / Count);
            expected[101] = uint8_t(n % Count);
            QCOMPARE(bytesOf(payload).left(int(expected.size())), bytesOf(expected));
        }
    }
}

void TestWgEngineBatch::begunBatchesAcceptInOrder()
{
    // Each batch is checked against the replay window only after the one before it was accepted,
    // and a batch keeps the keys it began with while a handshake replaces them: whatever the
    // order of arrival, each counter is delivered once and in the order it arrived.
    constexpr size_t Count = 24;
    using Item = Pipeline::Item;
    const struct {
        const char *name;
        std::function<void(EnginePair &, Pipeline &)> run;
    } cases[] = {
        {"in order",
         [](EnginePair &, Pipeline &pipeline) {
             for (uint8_t b = 0; b < 4; ++b)
                 QVERIFY(pipeline.begin(pipeline.packets(Count, uint8_t(b * 40))));
         }},
        {"lost datagrams",
         [](EnginePair &, Pipeline &pipeline) {
             for (uint8_t b = 0; b < 3; ++b) {
                 std::vector<Item> items = pipeline.packets(Count + 6, uint8_t(b * 40));
                 for (size_t i = 0; i < 6; ++i)
                     items.erase(items.begin() + long(3 * i + 1));  // never arrived
                 QVERIFY(pipeline.begin(std::move(items)));
             }
         }},
        {"reordered across batches",
         [](EnginePair &, Pipeline &pipeline) {
             std::vector<Item> first = pipeline.packets(Count, 1);
             std::vector<Item> second = pipeline.packets(Count, 100);
             // The newest of the second batch arrive first, the last of the first batch late.
             for (size_t i = 0; i < 4; ++i)
                 std::swap(first[i], second[Count - 1 - i]);
             QVERIFY(pipeline.begin(std::move(first)));
             QVERIFY(pipeline.begin(std::move(second)));
         }},
        {"repeated within and across batches",
         [](EnginePair &, Pipeline &pipeline) {
             std::vector<Item> first = pipeline.packets(Count, 1);
             std::vector<Item> second = pipeline.packets(Count, 100);
             second[3] = {first[5].datagram, WIREGUARD_ERR_REPLAYED, {}};         // accepted one batch before
             second[9] = {second[8].datagram, WIREGUARD_ERR_REPLAYED, {}};        // within the batch
             std::vector<Item> third = pipeline.packets(Count, 200);
             third[0] = {second[Count - 1].datagram, WIREGUARD_ERR_REPLAYED, {}}; // still opening when begun
             QVERIFY(pipeline.begin(std::move(first)));
             QVERIFY(pipeline.begin(std::move(second)));
             QVERIFY(pipeline.begin(std::move(third)));
         }},
        {"forged datagram",
         [](EnginePair &, Pipeline &pipeline) {
             std::vector<Item> first = pipeline.packets(Count, 1);
             Item genuine = first[7];
             first[7].datagram[transport::kPayload + 3] ^= 1;
             first[7] = {first[7].datagram, WIREGUARD_ERR_INVALID_AEAD, {}};
             std::vector<Item> second = pipeline.packets(Count - 1, 100);
             second.push_back(genuine);  // its counter was not spent by the forgery
             QVERIFY(pipeline.begin(std::move(first)));
             QVERIFY(pipeline.begin(std::move(second)));
         }},
        {"rekeys under traffic",
         [](EnginePair &pair, Pipeline &pipeline) {
             std::vector<Item> old = pipeline.packets(Count, 1);
             Item lateOld = old.back();
             old.pop_back();
             QVERIFY(pipeline.begin(std::move(old)));
             // A new session while the batch opens: it finishes on the keys it began with.
             QVERIFY(!pair.handshake().empty());
             std::vector<Item> mixed = pipeline.packets(Count, 100);
             mixed.insert(mixed.begin() + 5, lateOld);  // the previous session still receives
             QVERIFY(pipeline.begin(std::move(mixed)));
             std::vector<Item> beforeSecond = pipeline.packets(Count, 150);
             Item secondSession = beforeSecond.front();
             QVERIFY(pipeline.begin(std::move(beforeSecond)));
             QVERIFY(!pair.handshake().empty());
             // Two handshakes on, the first session's keys are gone; the second's still open.
             std::vector<Item> third = pipeline.packets(Count, 200);
             third.push_back({lateOld.datagram, WIREGUARD_ERR_WRONG_INDEX, {}});
             secondSession.expected = WIREGUARD_ERR_REPLAYED;
             secondSession.packet.clear();
             third.push_back(secondSession);
             QVERIFY(pipeline.begin(std::move(third)));
         }},
    };
    for (const auto &testCase : cases) {
        EnginePair pair;
        QVERIFY(!pair.handshake().empty());
        Pipeline pipeline(pair);
        testCase.run(pair, pipeline);
        if (QTest::currentTestFailed())
            QFAIL(testCase.name);
        pipeline.end();
        const QString mismatch = pipeline.mismatch();
        if (!mismatch.isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1: %2").arg(testCase.name, mismatch)));
        // Ended means ended: a later call carries on from the accepted counters.
        QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(70))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    }
}

void TestWgEngineBatch::onlyLargeRunsOfTransportDataAreBegun()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    Pipeline pipeline(pair);
    QVERIFY(pipeline.begin(pipeline.packets(WGENGINE_MIN_SPREAD_BATCH, 1)));
    // Too small, or with another kind of message: not begun, and the one begun before is ended
    // (its results are there) so that the caller can open this one with a batch call.
    QVERIFY(!pipeline.begin(pipeline.packets(WGENGINE_MIN_SPREAD_BATCH - 1, 50)));
    QVERIFY(pipeline.mismatch().startsWith(QStringLiteral("item %1:").arg(WGENGINE_MIN_SPREAD_BATCH)));
    EnginePair other;
    Pipeline mixed(other);
    QVERIFY(!other.handshake().empty());
    std::vector<Pipeline::Item> items = mixed.packets(WGENGINE_MIN_SPREAD_BATCH * 2, 1);
    QVERIFY(mixed.begin(std::vector<Pipeline::Item>(items.begin(), items.begin() + WGENGINE_MIN_SPREAD_BATCH)));
    std::vector<Pipeline::Item> withKeepalive(items.begin() + WGENGINE_MIN_SPREAD_BATCH, items.end());
    withKeepalive[4] = {other.responder->seal({}), WIREGUARD_DONE, {}};
    std::vector<uint8_t> initiation(initiation::kSize, 0);
    initiation[0] = uint8_t(MessageType::HandshakeInitiation);
    withKeepalive[6] = {initiation, WIREGUARD_ERR_UNEXPECTED_PACKET, {}};
    QVERIFY(!mixed.begin(std::move(withKeepalive)));
    QVERIFY(mixed.mismatch().startsWith(QStringLiteral("item %1:").arg(WGENGINE_MIN_SPREAD_BATCH)));
    // The tunnel ends a begun batch when it is freed.
    QVERIFY(mixed.begin(mixed.packets(WGENGINE_MIN_SPREAD_BATCH, 90)));
    other.tunnel.reset();
}

QTEST_GUILESS_MAIN(TestWgEngineBatch)
#include "test_wgengine_batch.moc"
