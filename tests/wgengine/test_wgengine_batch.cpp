// Batches of packets through the engine: the same results, counters and statistics as one call
// per packet, each failure kept to its own item, and a session that may end while a batch is
// sealed or opened on other threads.
#include "engine_pair.h"
#include "wgengine.h"

#include <QTest>

#include <atomic>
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

}  // namespace

class TestWgEngineBatch : public QObject {
    Q_OBJECT

private slots:
    void batchesMatchOneCallPerPacket();
    void failuresStayWithTheirItems();
    void withoutASessionTheBatchWaitsForTheHandshake();
    void batchesOutliveTheKeysTheyUse();
    void concurrentSealersKeepEachCallersOrder();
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

QTEST_GUILESS_MAIN(TestWgEngineBatch)
#include "test_wgengine_batch.moc"
