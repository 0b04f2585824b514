// The WebSocket session without a peer: its packet ring, its limits and its close logging.
#include <QTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "WebSocketSession.h"
#include "ws_frames.h"

using tlsconnection::PacketRing;
using tlsconnection::WebSocketSession;
using WriteResult = WebSocketSession::WriteResult;
// WriteResult is used as a test data column, so Qt's meta-type system has to know it. The macro
// must stand outside any namespace and before the first addColumn that uses the type.
Q_DECLARE_METATYPE(WriteResult)

namespace {

// Global because the log callback is a plain function that gets no context pointer.
QStringList loggedLines;

void recordLine(int level, const char* line)
{
    // Level 1 with the text "abc\n" becomes "1 abc"; the expected strings in the tests rely on
    // this form without a line end.
    loggedLines.append(QString::number(level) + " " + QString::fromUtf8(line).trimmed());
}

struct NoEvents : WebSocketSession::Events {
    void connectionFailed(const char*) override {}
    void connectNotStarted() override {}
    void established() override {}
    bool messageReceived(const unsigned char*, size_t) override { return true; }
    void sendFailed() override {}
    void closed() override {}
    void peerClosing() override {}
};

// An open session with an empty ring, never connected (nobody runs the service loop).
struct IdleSession {
    // Runs after both members exist. The recorder goes in here, so the session's log lines reach
    // loggedLines.
    IdleSession() { opened = session.open({{}, {}, {"utm.test", "127.0.0.1", 4443, false, {}}, recordLine}); }

    // Must stay declared before session, which is built from it; members are destroyed in reverse
    // order, so it also outlives the session.
    NoEvents events;
    WebSocketSession session{events};
    bool opened = false;
};

} // namespace

class WebSocketSessionTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and each data row, so no row sees lines logged
    // by an earlier one.
    void init() { loggedLines.clear(); }

    void ringKeeps256PacketsAndDropsTheNext()
    {
        IdleSession idle;
        QVERIFY(idle.opened && idle.session.isOpen());
        std::vector<unsigned char> const packet(1400, 0x45);
        // Nothing drains the ring, so each accepted write stays queued and the count is exact.
        for (int i = 0; i < 256; ++i)
            QCOMPARE(idle.session.write(packet.data(), packet.size()), WriteResult::Queued);
        // The same packet was accepted before, so only the missing room can turn it away.
        QCOMPARE(idle.session.write(packet.data(), packet.size()), WriteResult::RingFull);
    }

    void ringHandsOutPacketsOldestFirst()
    {
        PacketRing ring;
        QVERIFY(ring.usable());
        for (size_t i = 0; i < PacketRing::Capacity; ++i) {
            // Length and fill both follow from the index: packet 2 is 102 bytes of value 2, so a
            // swapped packet and a wrong length both show.
            std::vector<unsigned char> const packet(100 + i, static_cast<unsigned char>(i));
            QVERIFY(ring.push(packet.data(), packet.size()));
        }
        QVERIFY(!ring.push("x", 1));
        QCOMPARE(ring.queued(), PacketRing::Capacity);
        for (unsigned char i = 0; i < 3; ++i) {
            size_t length = 0;
            unsigned char const* packet = ring.front(length);
            QVERIFY(packet != nullptr);
            QCOMPARE(length, size_t(100u + i));
            QVERIFY(std::all_of(packet, packet + length, [i](unsigned char byte) { return byte == i; }));
            // Only now, after the bytes were compared, is the slot given up.
            ring.pop();
        }
        // Room made at the tail takes a packet again.
        QVERIFY(ring.push("x", 1));
        // Three packets left the full ring and one came in: Capacity - 3 + 1.
        QCOMPARE(ring.queued(), PacketRing::Capacity - 2);
    }

    void packetSizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<WriteResult>("result");
        QTest::newRow("largest packet") << 65540 << WriteResult::Queued;
        QTest::newRow("one byte more") << 65541 << WriteResult::Refused;
        QTest::newRow("empty packet") << 0 << WriteResult::Queued;
    }
    void packetSizeLimit()
    {
        QFETCH(int, size);
        QFETCH(WriteResult, result);
        IdleSession idle;
        // The extra byte keeps the vector non-empty, so the empty row passes a real pointer with
        // size 0.
        std::vector<unsigned char> packet(static_cast<size_t>(size) + 1, 0x45);
        QCOMPARE(idle.session.write(packet.data(), static_cast<size_t>(size)), result);
        // Works both ways: the line must be there on refusal and absent otherwise.
        QCOMPARE(loggedLines.contains("1 ws_write: data size too big to fit buffer"), result == WriteResult::Refused);
    }

    void writesAfterReleaseAreRefused()
    {
        IdleSession idle;
        unsigned char const packet[20] = {0x45};
        // Shows that this very packet is accepted before release(), so the later refusal comes
        // from the release.
        QCOMPARE(idle.session.write(packet, sizeof packet), WriteResult::Queued);
        idle.session.release();
        QVERIFY(!idle.session.isOpen());
        // The text is matched exactly as the session logs it, so both places have to change
        // together.
        QVERIFY(loggedLines.contains(QString::number(LLL_USER) + " Recources are free"));
        QCOMPARE(idle.session.write(packet, sizeof packet), WriteResult::Refused);
    }

    void stopSetsTheStopFlagOnce()
    {
        IdleSession idle;
        QVERIFY(!idle.session.stopping());
        idle.session.stop();
        QVERIFY(idle.session.stopping());
        idle.session.stop(); // already stopping: no second wake-up, no harm
        QVERIFY(idle.session.stopping());
    }

    void peerCloseIsLogged_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("lines");
        QString const code = "1 Peer init close with reason for shutdown code: ";
        QString const reason = "1 Reason for shutdown message: ";
        // The first two bytes are the code, high byte first: 0x03e8 is 1000. The literal is split
        // because the b of "bye" would otherwise be read as part of the hex escape.
        QTest::newRow("code and reason") << QByteArray("\x03\xe8" "bye", 5) << QStringList{code + "1000", reason + "bye"};
        QTest::newRow("code only") << QByteArray("\x03\xf1", 2) << QStringList{code + "1009"};
        QTest::newRow("no payload") << QByteArray() << QStringList{};
        // One byte cannot hold a code, so nothing is logged, just as without a payload.
        QTest::newRow("one byte") << QByteArray("\x03", 1) << QStringList{};
        // A control frame carries at most 125 bytes; less two for the code, that leaves 123 for
        // the reason.
        QTest::newRow("reason cut at 123 bytes")
            << QByteArray("\x0f\xa0", 2) + QByteArray(200, 'r') << QStringList{code + "4000", reason + QString(123, 'r')};
    }
    void peerCloseIsLogged()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, lines);
        // logPeerClose is static and no session is opened here, so the recorder has to be
        // installed by hand.
        lws_set_log_level(LLL_ERR | LLL_USER, recordLine);
        WebSocketSession::logPeerClose(reinterpret_cast<unsigned char const*>(payload.constData()),
                                       static_cast<size_t>(payload.size()));
        QCOMPARE(loggedLines, lines);
    }

    // Each packet must reach the peer as one unfragmented, masked binary message: the frame is
    // read back here by the rules of RFC 6455, section 5.2.
    void framesCarryOnePacketEach_data()
    {
        QTest::addColumn<int>("length");
        // Two fixed bytes, the extended length and four mask bytes: 2 + 2 + 4 = 8 for 126.
        QTest::addColumn<int>("headerSize");
        QTest::newRow("empty") << 0 << 6;
        QTest::newRow("125, one length byte") << 125 << 6;
        QTest::newRow("126, two length bytes") << 126 << 8;
        QTest::newRow("MTU") << 1420 << 8;
        QTest::newRow("65535") << 65535 << 8;
        QTest::newRow("65536, eight length bytes") << 65536 << 14;
    }
    void framesCarryOnePacketEach()
    {
        QFETCH(int, length);
        QFETCH(int, headerSize);
        std::vector<unsigned char> packet(static_cast<size_t>(length));
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<unsigned char>(i * 7 + 3);
        const unsigned char mask[4] = {0xA5, 0x01, 0x7E, 0xC3};
        std::vector<unsigned char> frame(wsframes::MaxHeaderSize + packet.size());
        const size_t size = wsframes::buildFrame(frame.data(), wsframes::Binary, packet.data(), packet.size(), mask);
        QCOMPARE(size, size_t(headerSize) + packet.size());

        QCOMPARE(frame[0], 0x82); // FIN, no reserved bits, binary
        QVERIFY(frame[1] & 0x80); // masked, as every client frame must be
        size_t at = 2;
        std::uint64_t announced = frame[1] & 0x7F;
        const int extra = announced == 126 ? 2 : announced == 127 ? 8 : 0;
        if (extra > 0) {
            announced = 0;
            // The length comes high byte first: 1420 arrives as 0x05, 0x8C, and 5 * 256 + 140
            // gives it back.
            for (int i = 0; i < extra; ++i)
                announced = announced << 8 | frame[at++];
        }
        QCOMPARE(announced, std::uint64_t(length));
        QCOMPARE(std::memcmp(frame.data() + at, mask, 4), 0);
        at += 4;
        // The mask index starts at zero with the first payload byte, not with the header; a second
        // XOR restores the original byte.
        for (size_t i = 0; i < packet.size(); ++i)
            QCOMPARE(static_cast<unsigned char>(frame[at + i] ^ mask[i % 4]), packet[i]);
    }
};

QTEST_GUILESS_MAIN(WebSocketSessionTest)
#include "test_websocket_session.moc"
