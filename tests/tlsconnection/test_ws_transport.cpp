// The WebSocket layer without a peer: its packet ring, its limits and its close logging.
#include <QTest>

#include <cstring>
#include <memory>
#include <vector>

#include "ws_transport.h"

namespace {

// File scope, because recordLine is a plain callback that gets no pointer to the test object.
// init() empties the list before each test function and each data row, so a line left by one case
// cannot satisfy another.
QStringList loggedLines;

// Stores the level in decimal, a space and the text, so a test can match level and message with
// one string. Trimming drops the newline at the end: level 1 with "abc\n" becomes "1 abc".
void recordLine(int level, const char* line)
{
    loggedLines.append(QString::number(level) + " " + QString::fromUtf8(line).trimmed());
}

void noConnect(lws_sorted_usec_list_t*) {}

// A session with a context and an empty ring, never connected (nobody runs the service loop).
struct IdleSession {
    // The settings are filled before ws_init gets them, and ws_init writes the record pointer into
    // the session, through which the tests reach the ring.
    IdleSession()
    {
        settings.session = &session;
        settings.cb_client_connect = noConnect;
        settings.cb_log = recordLine;
        session.context = ws_init(&settings, &session.record);
    }
    // Also runs after a test has called ws_free itself, so ws_free has to accept a session whose
    // context and record are already null.
    ~IdleSession() { ws_free(&session); }

    ws_session session;
    ws_settings settings{};
};

} // namespace

class WsTransportTest : public QObject {
    Q_OBJECT
private slots:
    void init() { loggedLines.clear(); }

    void ringKeeps256PacketsAndDropsTheNext()
    {
        IdleSession idle;
        QVERIFY(idle.session.context != nullptr);
        std::vector<unsigned char> const packet(1400, 0x45);
        for (int i = 0; i < 256; ++i)
            QCOMPARE(ws_write(&idle.session, packet.data(), packet.size()), 1);
        // A full ring answers 0, which differs from the -1 for an oversized packet or a freed
        // session, so a caller can tell a dropped packet from a refused one.
        QCOMPARE(ws_write(&idle.session, packet.data(), packet.size()), 0);

        // The oldest packet is first in line, whole, after the head room.
        auto const* element = static_cast<unsigned char const*>(lws_ring_get_element(idle.session.record->ring, nullptr));
        QVERIFY(element != nullptr);
        std::uint64_t length = 0;
        // Copied bytewise because the length sits at a byte offset inside a raw element, where a
        // cast pointer might be misaligned.
        std::memcpy(&length, element + ws_element_length_offset, sizeof length);
        QCOMPARE(length, 1400u);
        QCOMPARE(element[ws_element_head_room], 0x45);
    }

    void packetSizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("result");
        // The limit is inclusive: 65540 bytes are accepted, 65541 are refused with -1 and a log
        // line.
        QTest::newRow("largest packet") << 65540 << 1;
        QTest::newRow("one byte more") << 65541 << -1;
        QTest::newRow("empty packet") << 0 << 1;
    }
    void packetSizeLimit()
    {
        QFETCH(int, size);
        QFETCH(int, result);
        IdleSession idle;
        // The extra byte keeps the vector non-empty, so the zero-length row tests a length of 0
        // and not a null data pointer.
        std::vector<unsigned char> packet(static_cast<size_t>(size) + 1, 0x45);
        QCOMPARE(ws_write(&idle.session, packet.data(), static_cast<size_t>(size)), result);
        QCOMPARE(loggedLines.contains("1 ws_write: data size too big to fit buffer"), result == -1);
    }

    void writesAfterFreeAreRefused()
    {
        auto idle = std::make_unique<IdleSession>();
        unsigned char const packet[20] = {0x45};
        // Leaves a packet queued, so the ws_free below runs with a ring that is not empty.
        QCOMPARE(ws_write(&idle->session, packet, sizeof packet), 1);
        ws_free(&idle->session);
        QVERIFY(idle->session.context == nullptr);
        QVERIFY(idle->session.record == nullptr);
        // The match is exact, so the spelling and the leading space, which is the separator added
        // by recordLine, have to stay as they are.
        QVERIFY(loggedLines.contains(QString::number(LLL_USER) + " Recources are free"));
        QCOMPARE(ws_write(&idle->session, packet, sizeof packet), -1);
        QCOMPARE(ws_write(nullptr, packet, sizeof packet), -1);
    }

    void disconnectSetsTheStopFlagOnce()
    {
        IdleSession idle;
        ws_disconnect_server(&idle.session);
        QVERIFY(idle.session.stop.load());
        ws_disconnect_server(&idle.session); // already stopping: no second wake-up, no harm
        QVERIFY(idle.session.stop.load());
    }

    void peerCloseIsLogged_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("lines");
        QString const code = "1 Peer init close with reason for shutdown code: ";
        QString const reason = "1 Reason for shutdown message: ";
        // The payload is a big-endian code followed by text: 0x03 0xE8 is 3 * 256 + 232 = 1000.
        // The literal is split because the b of "bye" is a hex digit and would otherwise be read
        // as part of the \xe8 escape.
        QTest::newRow("code and reason") << QByteArray("\x03\xe8" "bye", 5) << QStringList{code + "1000", reason + "bye"};
        QTest::newRow("code only") << QByteArray("\x03\xf1", 2) << QStringList{code + "1009"};
        QTest::newRow("no payload") << QByteArray() << QStringList{};
        // One byte cannot hold the two-byte code, so nothing is logged, yet the handler still
        // returns 1 as in the other rows.
        QTest::newRow("one byte") << QByteArray("\x03", 1) << QStringList{};
        // 0x0F 0xA0 is 4000. A WebSocket control frame carries at most 125 bytes, and the code
        // takes two of them, which leaves 123 for the reason; the other 77 of the 200 are cut.
        QTest::newRow("reason cut at 123 bytes")
            << QByteArray("\x0f\xa0", 2) + QByteArray(200, 'r') << QStringList{code + "4000", reason + QString(123, 'r')};
    }
    void peerCloseIsLogged()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, lines);
        // The handler gets no session here, so its lines can only come through the library's
        // global log function, which is pointed at recordLine.
        lws_set_log_level(LLL_ERR | LLL_USER, recordLine);
        QCOMPARE(ws_default_client_peer_init_close(nullptr, nullptr, payload.constData(), static_cast<size_t>(payload.size())), 1);
        QCOMPARE(loggedLines, lines);
    }

    // Each packet must reach the peer as one unfragmented, masked binary message: the frame is
    // read back here by the rules of RFC 6455, section 5.2.
    void framesCarryOnePacketEach_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("headerSize");
        // The header is 2 bytes plus a 4-byte mask, so 6. Lengths from 126 to 65535 add two length
        // bytes (8), longer ones add eight (14); the rows sit on both sides of each boundary.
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
        // Neighbouring bytes differ, so a payload shifted by a byte or masked with the wrong key
        // byte shows up in the comparison.
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<unsigned char>(i * 7 + 3);
        const unsigned char mask[4] = {0xA5, 0x01, 0x7E, 0xC3};
        std::vector<unsigned char> frame(ws_frame_header_max + packet.size());
        const size_t size = ws_build_binary_frame(frame.data(), packet.data(), packet.size(), mask);
        QCOMPARE(size, size_t(headerSize) + packet.size());

        QCOMPARE(frame[0], 0x82); // FIN, no reserved bits, binary
        QVERIFY(frame[1] & 0x80); // masked, as every client frame must be
        size_t at = 2;
        std::uint64_t announced = frame[1] & 0x7F;
        // The 7-bit field holds the length itself up to 125; 126 announces two further length
        // bytes and 127 announces eight.
        const int extra = announced == 126 ? 2 : announced == 127 ? 8 : 0;
        if (extra > 0) {
            announced = 0;
            // Builds the big-endian number byte by byte: for 1420 the bytes 0x05 and 0x8C give 5 *
            // 256 + 140.
            for (int i = 0; i < extra; ++i)
                announced = announced << 8 | frame[at++];
        }
        QCOMPARE(announced, std::uint64_t(length));
        QCOMPARE(std::memcmp(frame.data() + at, mask, 4), 0);
        at += 4;
        // XOR with the same key byte undoes the masking; the key repeats every four bytes, counted
        // from the start of the payload.
        for (size_t i = 0; i < packet.size(); ++i)
            QCOMPARE(static_cast<unsigned char>(frame[at + i] ^ mask[i % 4]), packet[i]);
    }

    void closedSessionEndsWithoutRetryHandler()
    {
        IdleSession idle; // no cb_do_retry
        QCOMPARE(ws_default_client_closed(nullptr, &idle.session), 1);
        QCOMPARE(ws_default_client_wait_cancelled(nullptr, nullptr), 0);
    }
};

QTEST_GUILESS_MAIN(WsTransportTest)
#include "test_ws_transport.moc"
