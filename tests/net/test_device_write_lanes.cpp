// The device write lanes: every packet handed over is written once, each flow's packets in the
// order they were handed over (whichever lane takes the flow), a batch's room is reused only
// after it is written, and a failing write is reported without stopping the lanes.
#include "DeviceWriteLanes.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A UDP packet of flow `flow` (its source port) carrying `number` in its payload.
std::vector<unsigned char> udpPacket(quint16 flow, quint32 number)
{
    std::vector<unsigned char> packet(32, 0);
    packet[0] = 0x45;
    packet[3] = 32;
    packet[9] = 17;
    packet[12] = 10, packet[15] = 2;  // 10.0.0.2
    packet[16] = 10, packet[19] = 1;  // 10.0.0.1
    packet[20] = quint8(flow >> 8), packet[21] = quint8(flow);
    packet[22] = 0x1b, packet[23] = 0x9e;
    std::memcpy(packet.data() + 28, &number, sizeof number);
    return packet;
}

quint16 flowOf(platform::PacketView packet) { return quint16(packet.data[20] << 8 | packet.data[21]); }
quint32 numberOf(platform::PacketView packet)
{
    quint32 number = 0;
    std::memcpy(&number, packet.data + 28, sizeof number);
    return number;
}

} // namespace

class DeviceWriteLanesTest : public QObject {
    Q_OBJECT
private slots:
    void keepsEachFlowInOrder_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::addColumn<int>("flows");
        QTest::addColumn<bool>("slowWrites"); // the reader then waits for batches to be written
        QTest::newRow("one lane, one flow") << 1 << 1 << false;
        QTest::newRow("one lane, many flows") << 1 << 16 << true;
        QTest::newRow("four lanes, one flow") << 4 << 1 << true;
        QTest::newRow("four lanes, many flows") << 4 << 64 << false;
        QTest::newRow("four lanes, many flows, slow") << 4 << 64 << true;
        QTest::newRow("three lanes, two flows") << 3 << 2 << false;
    }

    // The reader's pattern: a batch of packets in its own room, handed over, and the room of the
    // batch after next waited for; the room is overwritten as soon as it may be, so a lane still
    // reading a handed-back room sees the next batch's numbers and the check fails.
    void keepsEachFlowInOrder()
    {
        QFETCH(int, lanes);
        QFETCH(int, flows);
        QFETCH(bool, slowWrites);
        constexpr std::size_t Batches = platform::DeviceWriteLanes::Batches;
        constexpr int PacketsPerBatch = 50;
        constexpr int Rounds = 400;

        std::mutex seenMutex;
        std::map<quint16, std::vector<quint32>> seen;
        std::atomic<int> writers{0};
        std::atomic<int> mostWritersAtOnce{0};
        platform::DeviceWriteLanes writeLanes(std::size_t(lanes), [&](platform::PacketView const* packets, std::size_t count, unsigned char*) {
            int const now = ++writers;
            for (int most = mostWritersAtOnce; now > most && !mostWritersAtOnce.compare_exchange_weak(most, now);) {
            }
            if (slowWrites)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard const lock(seenMutex);
            for (std::size_t index = 0; index < count; ++index)
                seen[flowOf(packets[index])].push_back(numberOf(packets[index]));
            --writers;
        });

        std::vector<std::vector<std::vector<unsigned char>>> rooms(Batches);
        std::vector<platform::PacketView> views;
        std::map<quint16, quint32> sent;
        std::size_t batch = 0;
        quint32 number = 0;
        for (int round = 0; round < Rounds; ++round) {
            rooms[batch].clear();
            views.clear();
            for (int index = 0; index < PacketsPerBatch; ++index) {
                quint16 const flow = quint16(1000 + (number * 7 + quint32(index)) % quint32(flows));
                rooms[batch].push_back(udpPacket(flow, sent[flow]++));
                ++number;
            }
            for (auto& packet : rooms[batch])
                views.push_back({packet.data(), packet.size()});
            writeLanes.write(batch, views.data(), views.size());
            batch = (batch + 1) % Batches;
            writeLanes.waitWritten(batch);
            for (auto& packet : rooms[batch])
                std::memset(packet.data() + 20, 0xee, packet.size() - 20); // reused: no lane may read it now
        }
        writeLanes.releasePages();
        QVERIFY(!writeLanes.busy());
        QCOMPARE(writeLanes.batchesHandedOver(), quint64(Rounds));

        QCOMPARE(seen.size(), sent.size());
        for (auto const& [flow, numbers] : seen) {
            QCOMPARE(quint32(numbers.size()), sent[flow]);
            for (quint32 index = 0; index < numbers.size(); ++index)
                QVERIFY2(numbers[index] == index, qPrintable(QString("flow %1: packet %2 where %3 belongs")
                                                                 .arg(flow).arg(numbers[index]).arg(index)));
        }
        if (lanes > 1 && flows > lanes && slowWrites)
            QVERIFY2(mostWritersAtOnce > 1, "the flows were never written on two lanes at once");
    }

    void aFailingWriteIsReportedAndTheLanesGoOn()
    {
        std::atomic<int> failures{0};
        std::atomic<int> written{0};
        platform::DeviceWriteLanes writeLanes(
            2,
            [&](platform::PacketView const* packets, std::size_t count, unsigned char*) {
                if (numberOf(packets[0]) == 0)
                    throw std::runtime_error("device gone");
                written += int(count);
            },
            [&] { ++failures; });
        for (quint32 round = 0; round < 3; ++round) {
            auto packet = udpPacket(7, round);
            platform::PacketView const view{packet.data(), packet.size()};
            writeLanes.write(round, &view, 1);
            writeLanes.waitWritten(round);
        }
        QCOMPARE(failures.load(), 1);
        QCOMPARE(written.load(), 2);
    }

    // The reader hands a run over only when it spreads: one flow's run would sit on one lane.
    void spreadsWhenFlowsFallOnSeveralLanes_data()
    {
        QTest::addColumn<int>("lanes");
        QTest::addColumn<int>("flows");
        QTest::addColumn<int>("packetsPerFlow");
        QTest::addColumn<bool>("spreads");
        QTest::newRow("four lanes, one flow") << 4 << 1 << 32 << false;
        QTest::newRow("four lanes, one packet") << 4 << 1 << 1 << false;
        QTest::newRow("four lanes, sixteen flows") << 4 << 16 << 2 << true;
        QTest::newRow("one lane, sixteen flows") << 1 << 16 << 2 << false;
    }

    void spreadsWhenFlowsFallOnSeveralLanes()
    {
        QFETCH(int, lanes);
        QFETCH(int, flows);
        QFETCH(int, packetsPerFlow);
        QFETCH(bool, spreads);
        std::vector<std::vector<unsigned char>> packets;
        for (int number = 0; number < packetsPerFlow; ++number) {
            for (int flow = 0; flow < flows; ++flow)
                packets.push_back(udpPacket(quint16(5000 + flow), quint32(number)));
        }
        std::vector<platform::PacketView> views;
        for (auto& packet : packets)
            views.push_back(platform::PacketView{packet.data(), packet.size()});
        platform::DeviceWriteLanes writeLanes(std::size_t(lanes), [](platform::PacketView const*, std::size_t, unsigned char*) {});
        QCOMPARE(writeLanes.spreads(views.data(), views.size()), spreads);
    }

    // Both directions of a flow must hash alike: the device sends a flow's answers through the
    // queue its packets were written to.
    void theFlowHashIsTheSameBothWays()
    {
        auto forward = udpPacket(4000, 1);
        auto backward = udpPacket(0, 1);
        // Swap addresses and ports.
        std::memcpy(backward.data() + 12, forward.data() + 16, 4);
        std::memcpy(backward.data() + 16, forward.data() + 12, 4);
        backward[20] = forward[22], backward[21] = forward[23];
        backward[22] = forward[20], backward[23] = forward[21];
        QCOMPARE(platform::packetFlowHash(backward.data(), backward.size()),
                 platform::packetFlowHash(forward.data(), forward.size()));
        QVERIFY(platform::packetFlowHash(forward.data(), forward.size()) != 0);
        auto other = udpPacket(4001, 1);
        QVERIFY(platform::packetFlowHash(other.data(), other.size()) != platform::packetFlowHash(forward.data(), forward.size()));
        QCOMPARE(platform::packetFlowHash(forward.data(), 19), 0u);
    }
};

QTEST_GUILESS_MAIN(DeviceWriteLanesTest)
#include "test_device_write_lanes.moc"
