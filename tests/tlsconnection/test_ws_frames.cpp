// The WebSocket wire format of the TLS tunnel without a socket: the frames the client builds, the
// reader that takes the server's byte stream apart as reads cut it, and the HTTP upgrade.
#include <QTest>

#include <algorithm>
#include <cstring>

#include "ws_frames.h"
#include "ws_handshake.h"

using wsframes::FrameReader;
using wsframes::Opcode;

namespace {

// Top bit of a frame's first byte. It is ORed to the opcode for the last or only frame of a
// message; leaving it out makes a fragment that more frames must follow.
constexpr unsigned char Fin = 0x80;
// Fixed, so the built frames can be compared byte for byte. The expected bytes of the known
// "Hello" example contain this same mask.
const unsigned char Mask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Each event as one byte string: 'M' and the message, or 'C', the opcode and the payload.
struct Recorder : wsframes::FrameSink {
    void message(const unsigned char* data, size_t length) override
    {
        // Copies the bytes, so the event stays valid whatever the reader does with its buffer
        // afterwards.
        events.append(QByteArray("M") + QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)));
    }
    // Goes to the same list as the messages, so a test also checks the order in which control
    // frames and messages are delivered.
    void control(Opcode opcode, const unsigned char* payload, size_t length) override
    {
        events.append(QByteArray("C") + char(opcode)
                      + QByteArray(reinterpret_cast<const char*>(payload), qsizetype(length)));
    }
    QList<QByteArray> events;
};

QByteArray messageEvent(const QByteArray& data)
{
    // Has to match what Recorder::message stores. An empty message still gives the event "M",
    // which keeps it apart from no message at all.
    return "M" + data;
}

QByteArray controlEvent(Opcode opcode, const QByteArray& payload)
{
    // Has to match what Recorder::control stores: a ping with payload "p" becomes 'C', the opcode
    // byte 9 and 'p'.
    return QByteArray("C") + char(opcode) + payload;
}

// Bytes whose position shows in their value, so a shifted or mixed-up payload does not compare equal.
QByteArray pattern(qsizetype size, int seed = 0)
{
    // Left uninitialized because the loop writes each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // i * 31 alone would repeat after 256 bytes; i / 251 breaks that. With seed 0, byte 0 is 0,
    // while byte 256 is 0 + 1 = 1. The seed sets patterns of equal length apart.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 251 + seed) & 0xFF);
    return bytes;
}

// A frame as the client sends it.
QByteArray clientFrame(Opcode opcode, const QByteArray& payload)
{
    // The header's length is known only after building, so there is room for the longest one.
    QByteArray frame(qsizetype(wsframes::MaxHeaderSize) + payload.size(), '\0');
    const size_t size = wsframes::buildFrame(reinterpret_cast<unsigned char*>(frame.data()), opcode,
                                             reinterpret_cast<const unsigned char*>(payload.constData()),
                                             size_t(payload.size()), Mask);
    // Cuts off the unused room, 11 bytes remaining for a 5-byte payload (2 + 4 + 5). Left in
    // place, the zeros would be read as further frames.
    frame.resize(qsizetype(size));
    return frame;
}

// The header of an unmasked frame: its first byte and the length in the shortest form.
QByteArray serverHeader(unsigned char first, quint64 length)
{
    // Takes the length as a number and not a payload, so a test can announce far more bytes than
    // it sends.
    QByteArray header(1, char(first));
    // 126 and 127 in the length byte are markers for the longer forms, so 125 is the largest
    // length that fits directly.
    if (length < 126) {
        header.append(char(length));
    } else if (length <= 0xFFFF) {
        // High byte first: a length of 126 becomes 126, 0x00, 0x7E.
        header.append(char(126)).append(char(length >> 8)).append(char(length & 0xFF));
    } else {
        header.append(char(127));
        // Eight bytes from the highest down: 65536 becomes 127, then 0, 0, 0, 0, 0, 1, 0, 0.
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((length >> shift) & 0xFF));
    }
    return header;
}

// A frame as a server sends it: unmasked, its first byte (FIN, reserved bits, opcode) as given.
QByteArray serverFrame(unsigned char first, const QByteArray& payload)
{
    return serverHeader(first, quint64(payload.size())) + payload;
}

// Hands `bytes` to the reader in reads that end at `cuts` (ascending, inside the bytes), each
// through space()/parse(added) as a socket read would. False once a parse fails.
bool feed(FrameReader& reader, Recorder& sink, const QByteArray& bytes, const QList<qsizetype>& cuts = {})
{
    qsizetype at = 0;
    // There is one part more than there are cuts; the last one ends at the end of the bytes.
    // Without cuts that single part is everything.
    for (int part = 0; part <= cuts.size(); ++part) {
        const qsizetype end = part < cuts.size() ? cuts[part] : bytes.size();
        // A part larger than the reader's room is split into several reads. This relies on room()
        // being above zero after each successful parse, since `at` would not move otherwise.
        while (at < end) {
            const qsizetype length = std::min<qsizetype>(end - at, qsizetype(reader.room()));
            // Asks for space() again on each read, as the amount buffered changes with each parse.
            // The bytes must be in place before parse() is told how many were added.
            std::memcpy(reader.space(), bytes.constData() + at, size_t(length));
            if (!reader.parse(size_t(length), sink))
                return false;
            at += length;
        }
    }
    return true;
}

// Reads of `piece` bytes each.
QList<qsizetype> cutsEvery(qsizetype piece, qsizetype size)
{
    QList<qsizetype> cuts;
    // A piece of 3 over 8 bytes gives cuts at 3 and 6; feed() adds the final 2 bytes itself. The
    // piece must be above zero or the loop would not end, which is why callers use 0 to mean no
    // cuts and test for it first.
    for (qsizetype at = piece; at < size; at += piece)
        cuts.append(at);
    return cuts;
}

// The head of an upgrade answer with the given lines between status line and empty line.
QByteArray answer(const QByteArray& status, const QList<QByteArray>& headers)
{
    // Callers pass lines without their line ends. With no headers the result is the status line
    // followed directly by the empty line.
    QByteArray head = status + "\r\n";
    for (const QByteArray& line : headers)
        head += line + "\r\n";
    return head + "\r\n";
}

// Key and RightAccept belong together: the accept value is computed from the key, so neither can
// be changed alone.
const QByteArray Key = "dGhlIHNhbXBsZSBub25jZQ==";
const QByteArray RightAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

} // namespace

// The reader tests all work alike: build a stream, feed it to a fresh FrameReader cut in several
// ways, and compare the Recorder's whole event list with the expected one. A missing, extra,
// damaged or reordered event therefore fails the test, and the result may not depend on where the
// reads end. Slots share only constants, so they can run in any order.
class WebSocketWireTest : public QObject {
    Q_OBJECT
private slots:
    // ---- frames the client builds

    void buildFrameMasksLikeTheKnownExample()
    {
        // The masked "Hello" of the WebSocket protocol's own example.
        const QByteArray expected = QByteArray::fromHex("8185" "37fa213d" "7f9f4d5158");
        // 81 is FIN with the text opcode, 85 the mask bit with length 5, then come the mask and
        // the payload: 'H' is 0x48, and 0x48 ^ 0x37 gives 7f. The fifth byte uses the first mask
        // byte again: 0x6f ^ 0x37 gives 58.
        QCOMPARE(clientFrame(wsframes::Text, "Hello"), expected);
    }

    void everyLengthFormReadsBack_data()
    {
        QTest::addColumn<int>("size");
        // Rows sit on both sides of each change of length form, at 125/126 and at 65535/65536.
        QTest::addColumn<int>("lengthBytes"); // after the first two header bytes
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("largest short length") << 125 << 0;
        QTest::newRow("smallest 16-bit length") << 126 << 2;
        QTest::newRow("largest 16-bit length") << 65535 << 2;
        QTest::newRow("smallest 64-bit length") << 65536 << 8;
        QTest::newRow("largest kept message") << int(wsframes::MaxMessageSize) << 8;
    }
    void everyLengthFormReadsBack()
    {
        QFETCH(int, size);
        QFETCH(int, lengthBytes);
        const QByteArray payload = pattern(size);
        const QByteArray frame = clientFrame(wsframes::Binary, payload);
        // For 126 bytes of payload: 2 + 2 + 4 + 126 = 134.
        QCOMPARE(frame.size(), 2 + lengthBytes + 4 + size);
        // The header is the unmasked one with the mask bit set, then the mask.
        QByteArray header = serverHeader(Fin | wsframes::Binary, quint64(size));
        // The mask bit shares its byte with the length or marker, so 126 (0x7E) becomes 0xFE.
        header[1] = char(header[1] | 0x80);
        QCOMPARE(frame.left(header.size()), header);
        QCOMPARE(frame.mid(header.size(), 4), QByteArray(reinterpret_cast<const char*>(Mask), 4));

        // The second frame proves that the reader consumed exactly the first one; a wrong length
        // would damage "next".
        const QByteArray stream = frame + clientFrame(wsframes::Text, "next");
        const QList<QByteArray> expected{messageEvent(payload), messageEvent("next")};
        // 0 stands for no cuts, so reads are as large as the reader's room. Reads of 3 bytes split
        // even the shortest header.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1000), qsizetype(3)}) {
            FrameReader reader;
            Recorder sink;
            QVERIFY(feed(reader, sink, stream, piece > 0 ? cutsEvery(piece, stream.size()) : QList<qsizetype>{}));
            QCOMPARE(sink.events, expected);
        }
        // Bytes that arrived behind the upgrade answer take the copying path.
        FrameReader reader;
        Recorder sink;
        QVERIFY(reader.parse(reinterpret_cast<const unsigned char*>(stream.constData()), size_t(stream.size()), sink));
        QCOMPARE(sink.events, expected);
    }

    // ---- the reader, as reads cut the stream

    void smallStreamSurvivesEveryCut()
    {
        // Mixes masked and unmasked frames, since the reader takes both, and puts an empty pong
        // between the fragments of "abcdef".
        const QByteArray stream = clientFrame(wsframes::Text, "hello")
            + serverFrame(Fin | wsframes::Ping, "p")
            + serverFrame(Fin | wsframes::Binary, pattern(200, 1))
            + serverFrame(wsframes::Text, "ab")
            + serverFrame(Fin | wsframes::Pong, {})
            + serverFrame(wsframes::Continuation, "cd")
            + serverFrame(Fin | wsframes::Continuation, "ef")
            + serverFrame(Fin | wsframes::Binary, {})
            + clientFrame(wsframes::Binary, pattern(300, 2));
        // The pong is listed before "abcdef" because a message is delivered only with its last
        // fragment, while control frames are delivered as they come. The empty binary frame counts
        // as a message too.
        const QList<QByteArray> expected{
            messageEvent("hello"),          controlEvent(wsframes::Ping, "p"), messageEvent(pattern(200, 1)),
            controlEvent(wsframes::Pong, {}), messageEvent("abcdef"),         messageEvent({}),
            messageEvent(pattern(300, 2)),
        };

        // Besides the uncut stream and byte-wise reads there is one split for each position inside
        // the stream. A single cut leaves a partial frame that is completed by a large read with
        // more frames behind it, which byte-wise reads do not produce.
        QList<QList<qsizetype>> splits{{}, cutsEvery(1, stream.size())};
        for (qsizetype cut = 1; cut < stream.size(); ++cut)
            splits.append(QList<qsizetype>{cut});
        for (const QList<qsizetype>& cuts : splits) {
            FrameReader reader;
            Recorder sink;
            QVERIFY(feed(reader, sink, stream, cuts));
            // The message names the first cut: 0 is the uncut stream, while 1 can mean byte-wise
            // reads or the single cut after the first byte.
            QVERIFY2(sink.events == expected, qPrintable(QString("reads cut at %1 of %2").arg(cuts.value(0)).arg(stream.size())));
            // No close frame was sent, so the reader must still be open.
            QVERIFY(!reader.closed());
        }
    }

    void manyMessagesInOneRead()
    {
        // More than the buffer holds, so the copying parse refills it with a frame left at the front.
        QByteArray stream;
        QList<QByteArray> expected;
        for (int i = 0; i < 4; ++i) {
            // Each payload is one byte shorter than the one before and has its own seed, so a
            // message taken from the wrong place in the buffer does not compare equal.
            const QByteArray payload = pattern(qsizetype(wsframes::MaxMessageSize) - i, i);
            stream += serverFrame(Fin | wsframes::Binary, payload);
            expected.append(messageEvent(payload));
        }
        // Sizes run from 0 to 343 in steps of 7 and pass from the one-byte length to the 16-bit
        // form at i = 18, which is exactly 126 bytes.
        for (int i = 0; i < 50; ++i) {
            stream += clientFrame(wsframes::Binary, pattern(i * 7, i));
            expected.append(messageEvent(pattern(i * 7, i)));
        }

        FrameReader copied;
        Recorder copiedSink;
        // Hands over the whole stream in one call, so the reader itself has to move it through its
        // buffer in portions.
        QVERIFY(copied.parse(reinterpret_cast<const unsigned char*>(stream.constData()), size_t(stream.size()), copiedSink));
        QCOMPARE(copiedSink.events, expected);

        FrameReader read;
        Recorder readSink;
        QVERIFY(feed(read, readSink, stream)); // reads as large as room() allows
        QCOMPARE(readSink.events, expected);
    }

    // Messages spread over frames are joined up to the largest kept size; longer ones, in one frame
    // or many, are dropped as they pass and what follows still arrives whole.
    void messageSizeLimit_data()
    {
        // Payload sizes of the frames that together make up one message.
        QTest::addColumn<QList<int>>("fragments");
        QTest::addColumn<bool>("kept");
        // The fixed sizes in the rows assume a limit of at least 40000 and below 70000; if
        // MaxMessageSize leaves that range, the rows have to change with it.
        const int limit = int(wsframes::MaxMessageSize);
        QTest::newRow("one frame at the limit") << QList<int>{limit} << true;
        QTest::newRow("one frame one byte over") << QList<int>{limit + 1} << false;
        QTest::newRow("one frame of 70000") << QList<int>{70000} << false;
        // The empty fragment in the middle must neither end the message nor disturb the joining.
        QTest::newRow("small fragments") << QList<int>{3, 1, 0, 4} << true;
        QTest::newRow("fragments up to the limit") << QList<int>{40000, limit - 40000} << true;
        // Each fragment fits by itself; only the sum, 40000 + (limit - 40000 + 1), is one byte
        // over.
        QTest::newRow("fragments one byte over") << QList<int>{40000, limit - 40000 + 1} << false;
        QTest::newRow("oversized first fragment") << QList<int>{70000, 10} << false;
        QTest::newRow("oversized middle fragment") << QList<int>{10, 70000, 10} << false;
        QTest::newRow("oversized last fragment") << QList<int>{10, 70000} << false;
        // The sum reaches 90000 with the third fragment, and the small last one must not be
        // delivered as a message of its own.
        QTest::newRow("over only after many fragments") << QList<int>{30000, 30000, 30000, 5} << false;
    }
    void messageSizeLimit()
    {
        QFETCH(QList<int>, fragments);
        QFETCH(bool, kept);
        QByteArray stream;
        QByteArray whole;
        for (int i = 0; i < fragments.size(); ++i) {
            const QByteArray part = pattern(fragments[i], i);
            // Only the last fragment carries FIN. A list of one gives a complete binary frame.
            const unsigned char fin = i + 1 == fragments.size() ? Fin : 0;
            // The first frame names the type; the later ones must be continuations, as a second
            // binary opcode would be a protocol error.
            stream += serverFrame(fin | (i == 0 ? wsframes::Binary : wsframes::Continuation), part);
            whole += part;
            if (i == 0 && fragments.size() > 1)
                stream += serverFrame(Fin | wsframes::Ping, "x"); // control frames may come between
        }
        // A single-frame message and a fragmented one behind it: nothing of the dropped message sticks.
        stream += serverFrame(Fin | wsframes::Text, "next") + serverFrame(wsframes::Binary, "fr")
            + serverFrame(Fin | wsframes::Continuation, pattern(70, 9));

        QList<QByteArray> expected;
        // Expected whether or not the message is kept: the ping behind an oversized first fragment
        // must still come through. It stands first because the message can be delivered only with
        // its last fragment.
        if (fragments.size() > 1)
            expected.append(controlEvent(wsframes::Ping, "x"));
        // A dropped message leaves no event at all, not even a shortened one.
        if (kept)
            expected.append(messageEvent(whole));
        expected.append(messageEvent("next"));
        expected.append(messageEvent("fr" + pattern(70, 9)));

        for (const qsizetype piece : {qsizetype(0), qsizetype(4096), qsizetype(7), qsizetype(1)}) {
            FrameReader reader;
            Recorder sink;
            // Must succeed for the dropped messages too: a message over the limit is skipped and
            // is not a protocol error.
            QVERIFY(feed(reader, sink, stream, piece > 0 ? cutsEvery(piece, stream.size()) : QList<qsizetype>{}));
            QVERIFY2(sink.events == expected, qPrintable(QString("reads of %1 bytes").arg(piece)));
        }
    }

    void controlFramesAndNothingAfterClose()
    {
        // The code 1000 (0x03e8), high byte first, followed by the reason.
        const QByteArray closePayload = QByteArray::fromHex("03e8") + "bye";
        // The ping has 125 bytes, the most a control frame may carry. The two frames behind the
        // close are well formed, so only the close can keep them out.
        const QByteArray stream = serverFrame(Fin | wsframes::Ping, pattern(125))
            + clientFrame(wsframes::Pong, "masked pong")
            + serverFrame(Fin | wsframes::Binary, "before")
            + serverFrame(Fin | wsframes::Close, closePayload)
            + serverFrame(Fin | wsframes::Binary, "after")
            + serverFrame(Fin | wsframes::Ping, {});
        const QList<QByteArray> expected{
            controlEvent(wsframes::Ping, pattern(125)),
            controlEvent(wsframes::Pong, "masked pong"),
            messageEvent("before"),
            controlEvent(wsframes::Close, closePayload),
        };
        for (const qsizetype piece : {qsizetype(0), qsizetype(1), qsizetype(5)}) {
            FrameReader reader;
            Recorder sink;
            // The return value is not checked: the test fixes what is delivered and the state of
            // the reader, not what parse() returns once a close was seen.
            feed(reader, sink, stream, piece > 0 ? cutsEvery(piece, stream.size()) : QList<qsizetype>{});
            QVERIFY(reader.closed());
            // A regular close is an end without an error, unlike the streams in protocolErrors.
            QVERIFY(reader.error() == nullptr);
            // A later read brings nothing either.
            feed(reader, sink, serverFrame(Fin | wsframes::Text, "later"));
            // A complete text frame holding "z", given to the copying entry, so both ways into the
            // reader are tried after the close.
            reader.parse(reinterpret_cast<const unsigned char*>("\x81\x01z"), 3, sink);
            QVERIFY2(sink.events == expected, qPrintable(QString("reads of %1 bytes").arg(piece)));
        }
    }

    void protocolErrors_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<QByteArray>>("before"); // what the stream delivers before its fault
        // The reserved bits are 0x40, 0x20 and 0x10 of the first byte. They get a meaning only
        // through extensions, so any of them set is an error here.
        QTest::newRow("reserved bit 1") << serverFrame(Fin | 0x40 | wsframes::Binary, "a") << QList<QByteArray>{};
        QTest::newRow("reserved bit 2") << serverFrame(Fin | 0x20 | wsframes::Binary, "a") << QList<QByteArray>{};
        QTest::newRow("reserved bit 3") << serverFrame(Fin | 0x10 | wsframes::Ping, {}) << QList<QByteArray>{};
        QTest::newRow("data opcode 3") << serverFrame(Fin | 0x3, "a") << QList<QByteArray>{};
        QTest::newRow("data opcode 7") << serverFrame(Fin | 0x7, {}) << QList<QByteArray>{};
        QTest::newRow("control opcode 0xB") << serverFrame(Fin | 0xB, {}) << QList<QByteArray>{};
        QTest::newRow("control opcode 0xF") << serverFrame(Fin | 0xF, "a") << QList<QByteArray>{};
        // Without FIN the ping would be a fragment; control frames may come between fragments but
        // must not be fragmented themselves.
        QTest::newRow("fragmented ping") << serverFrame(wsframes::Ping, "a") << QList<QByteArray>{};
        QTest::newRow("fragmented close") << serverFrame(wsframes::Close, {}) << QList<QByteArray>{};
        QTest::newRow("ping of 126 bytes") << serverFrame(Fin | wsframes::Ping, pattern(126)) << QList<QByteArray>{};
        QTest::newRow("close of 126 bytes") << serverFrame(Fin | wsframes::Close, pattern(126)) << QList<QByteArray>{};
        // Only the header is sent, so the reader has to fail on the announced length and must not
        // wait for 2^40 bytes.
        QTest::newRow("pong with a 64-bit length over 125") << serverHeader(Fin | wsframes::Pong, 1ULL << 40) << QList<QByteArray>{};
        QTest::newRow("continuation without a message") << serverFrame(Fin | wsframes::Continuation, "a") << QList<QByteArray>{};
        QTest::newRow("unfinished continuation without a message") << serverFrame(wsframes::Continuation, {}) << QList<QByteArray>{};
        // The second frame completes "ab", which is delivered; "c" then has no open message to
        // continue.
        QTest::newRow("continuation after a finished message")
            << serverFrame(wsframes::Text, "a") + serverFrame(Fin | wsframes::Continuation, "b")
                   + serverFrame(Fin | wsframes::Continuation, "c") << QList<QByteArray>{messageEvent("ab")};
        QTest::newRow("text inside a fragmented message")
            << serverFrame(wsframes::Binary, "a") + serverFrame(Fin | wsframes::Text, "b") << QList<QByteArray>{};
        QTest::newRow("binary inside a fragmented message")
            << serverFrame(wsframes::Binary, {}) + serverFrame(wsframes::Binary, {}) << QList<QByteArray>{};
        // The first frame exceeds the size limit and is dropped, but its message is still
        // unfinished, so a new data frame is out of order as usual.
        QTest::newRow("new message inside a dropped one")
            << serverFrame(wsframes::Binary, pattern(70000)) + serverFrame(Fin | wsframes::Text, "b") << QList<QByteArray>{};
        // The protocol requires the top bit of a 64-bit length to be zero. Only the header is
        // present, so the error must come from the length itself.
        QTest::newRow("64-bit length with the top bit") << QByteArray::fromHex("827f8000000000000000") << QList<QByteArray>{};
        // Here the mask bit is set too (0xff is the mask bit with the marker 127), and the text
        // "mask" fills the four mask bytes.
        QTest::newRow("64-bit length all ones") << QByteArray::fromHex("82ffffffffffffffffff") + "mask" << QList<QByteArray>{};
    }
    void protocolErrors()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<QByteArray>, before);
        // Delivered once before the fault and offered again after it, so a later refusal can only
        // come from the failed state.
        const QByteArray good = serverFrame(Fin | wsframes::Binary, "good");
        for (const qsizetype piece : {qsizetype(0), qsizetype(1)}) {
            FrameReader reader;
            Recorder sink;
            QVERIFY(feed(reader, sink, good));
            // With byte-wise reads the fault must be found even though the offending header
            // arrives in pieces.
            QVERIFY(!feed(reader, sink, stream, piece > 0 ? cutsEvery(piece, stream.size()) : QList<qsizetype>{}));
            QVERIFY(reader.error() != nullptr);
            // The connection is failed: nothing more is taken, through either entry.
            QVERIFY(!feed(reader, sink, good));
            QVERIFY(!reader.parse(reinterpret_cast<const unsigned char*>(good.constData()), size_t(good.size()), sink));
            // What was delivered before the fault stays delivered, and nothing is added after it.
            QCOMPARE(sink.events, QList<QByteArray>{messageEvent("good")} + before);
        }
    }

    // ---- the upgrade

    void acceptMatchesTheKnownExample()
    {
        QCOMPARE(QByteArray::fromStdString(wshandshake::acceptFor(Key.toStdString())),
                 QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    }

    void newKeyIsSixteenFreshBytes()
    {
        const QByteArray key = QByteArray::fromStdString(wshandshake::newKey());
        // Base64 turns each group of three bytes into four characters, so 16 bytes need six
        // groups, the last one padded: 24 characters.
        QCOMPARE(key.size(), 24);
        // The default decoding skips characters outside the alphabet; this option makes a
        // malformed key fail.
        const auto decoded = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(decoded);
        QCOMPARE(decoded.decoded.size(), 16);
        // Two calls must not give the same key, which a constant or a fixed seed would do.
        QVERIFY(QByteArray::fromStdString(wshandshake::newKey()) != key);
    }

    void requestAsksForTheUpgrade()
    {
        const QByteArray request = QByteArray::fromStdString(wshandshake::request("utm.example", Key.toStdString(), "data"));
        QVERIFY(request.startsWith("GET / HTTP/1.1\r\n"));
        // Each line is searched for with the line ends around it, so it cannot match inside a
        // longer header. The order of the headers is left open.
        for (const QByteArray& line : {QByteArray("Host: utm.example"), QByteArray("Origin: http://utm.example"),
                                       QByteArray("Upgrade: websocket"), QByteArray("Connection: Upgrade"),
                                       "Sec-WebSocket-Key: " + Key, QByteArray("Sec-WebSocket-Protocol: data"),
                                       QByteArray("Sec-WebSocket-Version: 13")})
            QVERIFY2(request.contains("\r\n" + line + "\r\n"), line.constData());
        QVERIFY(request.endsWith("\r\n\r\n"));
        // headEnd() gives the offset just behind the empty line. That it equals the full size
        // shows that nothing follows the head.
        QCOMPARE(wshandshake::headEnd(request.toStdString()), size_t(request.size()));
    }

    void headEndWaitsForTheEmptyLine()
    {
        const QByteArray head = answer("HTTP/1.1 101 Switching Protocols",
                                       {"Upgrade: websocket", "Connection: Upgrade", RightAccept});
        // Frames behind the head, one of them holding an empty line of its own.
        const QByteArray received = head + serverFrame(Fin | wsframes::Text, "x\r\n\r\ny") + QByteArray(3, '\0');
        // Tries each prefix, as if the answer arrived byte by byte. The result is 0 until the last
        // byte of the head is there, then stays at the head's size; the empty line inside the text
        // frame must not move it.
        for (qsizetype length = 0; length <= received.size(); ++length) {
            const size_t expected = length >= head.size() ? size_t(head.size()) : 0;
            QCOMPARE(wshandshake::headEnd(std::string_view(received.constData(), size_t(length))), expected);
        }
        // Bare line feeds do not count as an empty line, so this head is still unfinished.
        QCOMPARE(wshandshake::headEnd("HTTP/1.1 101 OK\n\n"), size_t(0));
    }

    void checkAcceptsOnlyAProperUpgrade_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("refusal"); // empty: accepted
        // Most rows below start from an answer built of these correct parts and change one thing,
        // so the expected refusal can be traced to that change.
        const QByteArray ok = "HTTP/1.1 101 Switching Protocols";
        const QByteArray upgrade = "Upgrade: websocket";
        const QByteArray connection = "Connection: Upgrade";
        const QByteArray notSwitching = "HS: ws upgrade response not 101";
        const QByteArray notWebsocket = "HS: upgrade to something other than websocket";
        const QByteArray notUpgraded = "HS: connection is not upgraded";
        const QByteArray wrongAccept = "HS: accept hash wrong";

        QTest::newRow("plain") << answer(ok, {upgrade, connection, RightAccept}) << QByteArray();
        // Header names, "websocket" and "upgrade" are compared without regard to case, but the
        // accept value keeps its case, since case matters in base64.
        QTest::newRow("names and values in other case")
            << answer(ok, {"uPGRADE: WebSocket", "CONNECTION: upgrade", "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="})
            << QByteArray();
        QTest::newRow("spaces around values")
            << answer(ok, {"Upgrade:websocket  ", "Connection:  Upgrade", "Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo= "})
            << QByteArray();
        // Connection holds a comma-separated list; the token has to be found between others and
        // with spaces around it.
        QTest::newRow("upgrade among other connection tokens")
            << answer(ok, {upgrade, "Connection: keep-alive,Upgrade , close", RightAccept}) << QByteArray();
        QTest::newRow("our sub-protocol")
            << answer(ok, {upgrade, connection, RightAccept, "Sec-WebSocket-Protocol: data"}) << QByteArray();
        QTest::newRow("status without reason") << answer("HTTP/1.1 101", {upgrade, connection, RightAccept}) << QByteArray();
        QTest::newRow("other headers around") << answer(ok, {"Server: x", upgrade, "Date: y", connection, RightAccept})
                                              << QByteArray();

        QTest::newRow("status 200") << answer("HTTP/1.1 200 OK", {upgrade, connection, RightAccept}) << notSwitching;
        // 1010 begins with 101 and the next row's 10 is the start of it, so the status must be
        // compared as a whole number and not by prefix.
        QTest::newRow("status 1010") << answer("HTTP/1.1 1010 X", {upgrade, connection, RightAccept}) << notSwitching;
        QTest::newRow("status 10") << answer("HTTP/1.1 10", {upgrade, connection, RightAccept}) << notSwitching;
        QTest::newRow("not HTTP") << answer("ICY 101 OK", {upgrade, connection, RightAccept}) << notSwitching;
        // Empty input has no status line and is refused at that first check.
        QTest::newRow("empty") << QByteArray() << notSwitching;
        QTest::newRow("no Upgrade") << answer(ok, {connection, RightAccept}) << notWebsocket;
        QTest::newRow("Upgrade to h2c") << answer(ok, {"Upgrade: h2c", connection, RightAccept}) << notWebsocket;
        // The name has to match from the start of a line: neither a longer name ending in Upgrade
        // nor the same text inside a value counts.
        QTest::newRow("Upgrade only inside another header")
            << answer(ok, {"X-Upgrade: websocket", "X-Note: Upgrade: websocket", connection, RightAccept}) << notWebsocket;
        QTest::newRow("no Connection") << answer(ok, {upgrade, RightAccept}) << notUpgraded;
        QTest::newRow("Connection keep-alive") << answer(ok, {upgrade, "Connection: keep-alive", RightAccept}) << notUpgraded;
        // "Upgraded" contains the token but is not equal to it, so a plain substring search would
        // wrongly accept this answer.
        QTest::newRow("Connection token longer than upgrade")
            << answer(ok, {upgrade, "Connection: Upgraded, keep-alive", RightAccept}) << notUpgraded;
        QTest::newRow("no accept") << answer(ok, {upgrade, connection}) << wrongAccept;
        // The value is well formed but computed from a different key, so checking only its form
        // would not be enough.
        QTest::newRow("accept for another key")
            << answer(ok, {upgrade, connection,
                           "Sec-WebSocket-Accept: " + QByteArray::fromStdString(wshandshake::acceptFor("AQIDBAUGBwgJCgsMDQ4PEA=="))})
            << wrongAccept;
        QTest::newRow("accept of the key itself") << answer(ok, {upgrade, connection, "Sec-WebSocket-Accept: " + Key})
                                                  << wrongAccept;
        QTest::newRow("another sub-protocol")
            << answer(ok, {upgrade, connection, RightAccept, "Sec-WebSocket-Protocol: chat"})
            << QByteArray("HS: server chose another sub-protocol");
        QTest::newRow("an extension")
            << answer(ok, {upgrade, connection, RightAccept, "Sec-WebSocket-Extensions: permessage-deflate"})
            << QByteArray("HS: server asked for an extension");
    }
    void checkAcceptsOnlyAProperUpgrade()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, refusal);
        // The last argument is the sub-protocol that was asked for; it has to agree with the
        // "data" used in the rows.
        const char* reason = wshandshake::check(head.toStdString(), Key.toStdString(), "data");
        // A QByteArray made from a null pointer is empty, so a null reason compares equal to the
        // empty refusal of the accepted rows.
        QCOMPARE(QByteArray(reason), refusal);
    }
};

// Defines this test's own main without a GUI application. The moc file below is included because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(WebSocketWireTest)
#include "test_ws_frames.moc"
