// Cutting tun super-packets into segments and joining segments into super-packets. Every
// checksum is checked here with a plain reference sum, independent of the code under test.
#include "InternetChecksum.h"
#include "PacketBatch.h"
#include "TunOffload.h"

#include <QTest>

#include <cstring>
#include <vector>

namespace {

constexpr quint8 Ack = 0x10, Psh = 0x08, Fin = 0x01, Syn = 0x02, Cwr = 0x80;
constexpr quint8 Tcp = 6, Udp = 17;
constexpr quint32 FirstSequence = 0xFFFFF000; // wraps within the larger payloads
constexpr quint16 FirstId = 0xFFFE;           // wraps as well

quint16 get16(QByteArray const& b, int at) { return quint16(quint8(b[at]) << 8 | quint8(b[at + 1])); }
quint32 get32(QByteArray const& b, int at) { return quint32(get16(b, at)) << 16 | get16(b, at + 2); }
void put16(QByteArray& b, int at, quint16 v) { b[at] = char(v >> 8); b[at + 1] = char(v); }
void put32(QByteArray& b, int at, quint32 v) { put16(b, at, quint16(v >> 16)); put16(b, at + 2, quint16(v)); }

// The ones'-complement sum, 16 bits at a time, folded.
quint16 referenceSum(QByteArray const& bytes)
{
    quint32 sum = 0;
    for (int i = 0; i < bytes.size(); i += 2)
        sum += quint32(quint8(bytes[i]) << 8) + (i + 1 < bytes.size() ? quint8(bytes[i + 1]) : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(sum);
}

int version(QByteArray const& p) { return quint8(p[0]) >> 4; }
int transportAt(QByteArray const& p) { return version(p) == 4 ? (quint8(p[0]) & 0x0F) * 4 : 40; }
int headersOf(QByteArray const& p, quint8 protocol)
{
    return transportAt(p) + (protocol == Tcp ? (quint8(p[transportAt(p) + 12]) >> 4) * 4 : 8);
}

QByteArray pseudoHeader(QByteArray const& p, quint8 protocol, int length)
{
    QByteArray pseudo = version(p) == 4 ? p.mid(12, 8) : p.mid(8, 32);
    QByteArray tail(4, '\0');
    put16(tail, 0, 0);
    tail[1] = char(protocol);
    put16(tail, 2, quint16(length));
    if (version(p) == 6) {
        tail = QByteArray(8, '\0');
        put32(tail, 0, quint32(length));
        tail[7] = char(protocol);
    }
    return pseudo + tail;
}

bool transportChecksumValid(QByteArray const& p, quint8 protocol)
{
    int const t = transportAt(p);
    return referenceSum(pseudoHeader(p, protocol, int(p.size()) - t) + p.mid(t)) == 0xFFFF;
}

bool ipv4HeaderValid(QByteArray const& p) { return referenceSum(p.left(transportAt(p))) == 0xFFFF; }

void fixChecksums(QByteArray& p, quint8 protocol)
{
    int const t = transportAt(p);
    if (version(p) == 4) {
        put16(p, 10, 0);
        put16(p, 10, quint16(~referenceSum(p.left(t))));
    }
    int const field = t + (protocol == Tcp ? 16 : 6);
    put16(p, field, 0);
    put16(p, field, quint16(~referenceSum(pseudoHeader(p, protocol, int(p.size()) - t) + p.mid(t))));
}

QByteArray payloadOf(int size, int seed)
{
    QByteArray payload(size, '\0');
    for (int i = 0; i < size; ++i)
        payload[i] = char((i * 7 + seed * 13) & 0xFF);
    return payload;
}

// One packet with valid checksums; TCP with a 12-byte timestamp option.
QByteArray packet(int ipVersion, quint8 protocol, QByteArray const& payload, quint32 sequence = FirstSequence,
                  quint8 flags = Ack, quint16 id = FirstId)
{
    int const ip = ipVersion == 4 ? 20 : 40;
    int const transport = protocol == Tcp ? 32 : 8;
    QByteArray p(ip + transport, '\0');
    if (ipVersion == 4) {
        p[0] = 0x45;
        put16(p, 2, quint16(p.size() + payload.size()));
        put16(p, 4, id);
        p[6] = 0x40; // DF
        p[8] = 64;
        p[9] = char(protocol);
        put32(p, 12, 0x0A630002);
        put32(p, 16, 0x0A630001);
    } else {
        p[0] = 0x60;
        put16(p, 4, quint16(transport + payload.size()));
        p[6] = char(protocol);
        p[7] = 64;
        p[8] = char(0xFD);
        p[23] = 2;
        p[24] = char(0xFD);
        p[39] = 1;
    }
    put16(p, ip, 40000);
    put16(p, ip + 2, 5201);
    if (protocol == Tcp) {
        put32(p, ip + 4, sequence);
        put32(p, ip + 8, 0x12345678);
        p[ip + 12] = char(8 << 4);
        p[ip + 13] = char(flags);
        put16(p, ip + 14, 501);
        QByteArray const options = QByteArray::fromHex("0101080a0000002a00000017");
        p.replace(ip + 20, options.size(), options);
    } else {
        put16(p, ip + 4, quint16(8 + payload.size()));
    }
    p += payload;
    fixChecksums(p, protocol);
    return p;
}

QByteArray frameOf(platform::VirtioNetHeader const& header, QByteArray const& p)
{
    QByteArray frame(platform::VirtioNetHeaderSize, '\0');
    std::memcpy(frame.data(), &header, platform::VirtioNetHeaderSize);
    return frame + p;
}

// A super-packet as the kernel hands it over: checksum partial, holding the pseudo-header sum.
QByteArray superFrame(QByteArray p, quint8 protocol, quint16 gsoSize, quint8 gsoType)
{
    int const t = transportAt(p);
    int const field = t + (protocol == Tcp ? 16 : 6);
    put16(p, field, referenceSum(pseudoHeader(p, protocol, int(p.size()) - t)));
    platform::VirtioNetHeader header;
    header.flags = platform::VirtioNeedsChecksum;
    header.gsoType = gsoType;
    header.headerLength = quint16(headersOf(p, protocol));
    header.gsoSize = gsoSize;
    header.checksumStart = quint16(t);
    header.checksumOffset = quint16(field - t);
    return frameOf(header, p);
}

QList<QByteArray> split(QByteArray frame, platform::PacketBatch& batch)
{
    batch.clear();
    QList<QByteArray> result;
    if (!platform::splitTunFrame(reinterpret_cast<unsigned char*>(frame.data()), std::size_t(frame.size()), batch))
        return result;
    for (std::size_t i = 0; i < batch.size(); ++i)
        result.append(QByteArray(reinterpret_cast<char const*>(batch[i].data), qsizetype(batch[i].size)));
    return result;
}

struct Joined {
    std::size_t taken = 0;
    platform::TunFrame frame;
    QByteArray bytes;
};

Joined join(QList<QByteArray>& packets)
{
    static std::vector<unsigned char> scratch(platform::MaxTunFrameSize);
    std::vector<platform::PacketView> views;
    for (QByteArray& p : packets)
        views.push_back({reinterpret_cast<unsigned char*>(p.data()), std::size_t(p.size())});
    Joined joined;
    joined.taken = platform::nextTunFrame(views.data(), views.size(), scratch.data(), scratch.size(), joined.frame);
    joined.bytes = QByteArray(reinterpret_cast<char const*>(joined.frame.packet), qsizetype(joined.frame.size));
    return joined;
}

// In-order full segments of one flow, as a sender would produce them.
QList<QByteArray> flow(int ipVersion, int count, int segmentSize, int lastSize = -1)
{
    QList<QByteArray> segments;
    for (int i = 0; i < count; ++i) {
        int const size = i + 1 == count && lastSize >= 0 ? lastSize : segmentSize;
        segments.append(packet(ipVersion, Tcp, payloadOf(size, i), FirstSequence + quint32(i * segmentSize), Ack,
                               quint16(FirstId + i)));
    }
    return segments;
}

} // namespace

class TunOffloadTest : public QObject {
    Q_OBJECT
private slots:
    void sumMatchesTheReferenceAtEveryLengthAndStart()
    {
        QByteArray bytes(300, 0);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(0xF1 ^ (i * 37)); // many carries
        for (int start = 0; start < 3; ++start) {
            for (int length = 0; length <= 260; ++length) {
                const QByteArray range = bytes.mid(start, length);
                const auto* data = reinterpret_cast<const unsigned char*>(range.constData());
                // Also continued from a running sum, as pseudo-header and payload are.
                const std::uint64_t running = platform::checksumAdd(data, 2, 0xFFFF);
                const quint16 continued = platform::checksumFold(
                    length >= 2 ? platform::checksumAdd(data + 2, std::size_t(length - 2), running) : 0);
                if (platform::checksumFold(platform::checksumAdd(data, std::size_t(length))) != referenceSum(range)
                    || (length >= 2 && continued != referenceSum(QByteArray(2, char(0xFF)) + range)))
                    QFAIL(qPrintable(QStringLiteral("start %1, length %2").arg(start).arg(length)));
            }
        }
    }
    void cutsSuperPacketsIntoValidSegments_data()
    {
        QTest::addColumn<int>("ipVersion");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("payloadSize");
        QTest::addColumn<int>("gsoSize");
        QTest::addColumn<int>("flags");
        QTest::newRow("TCP/IPv4, short last, PSH FIN CWR") << 4 << int(Tcp) << 5000 << 1368 << int(Ack | Psh | Fin | Cwr);
        QTest::newRow("TCP/IPv4, whole segments") << 4 << int(Tcp) << 2 * 1368 << 1368 << int(Ack);
        QTest::newRow("TCP/IPv4, 64 KiB") << 4 << int(Tcp) << 65535 - 52 << 1368 << int(Ack | Psh);
        QTest::newRow("TCP/IPv4, odd sizes") << 4 << int(Tcp) << 1001 << 333 << int(Ack);
        QTest::newRow("TCP/IPv6") << 6 << int(Tcp) << 4000 << 1348 << int(Ack | Psh);
        QTest::newRow("UDP/IPv4") << 4 << int(Udp) << 3000 << 1392 << 0;
        QTest::newRow("UDP/IPv6, odd last") << 6 << int(Udp) << 2801 << 1372 << 0;
    }
    void cutsSuperPacketsIntoValidSegments()
    {
        QFETCH(int, ipVersion);
        QFETCH(int, protocol);
        QFETCH(int, payloadSize);
        QFETCH(int, gsoSize);
        QFETCH(int, flags);
        QByteArray const payload = payloadOf(payloadSize, 1);
        QByteArray const original = packet(ipVersion, quint8(protocol), payload, FirstSequence, quint8(flags));
        quint8 const type = protocol == Udp ? platform::VirtioGsoUdpL4
                                            : (ipVersion == 4 ? platform::VirtioGsoTcpV4 : platform::VirtioGsoTcpV6);
        platform::PacketBatch batch(64, 2048);
        QList<QByteArray> const segments = split(superFrame(original, quint8(protocol), quint16(gsoSize), type), batch);

        int const expected = (payloadSize + gsoSize - 1) / gsoSize;
        QCOMPARE(segments.size(), expected);
        int const headers = headersOf(original, quint8(protocol));
        int const t = transportAt(original);
        QByteArray rejoined;
        for (int i = 0; i < segments.size(); ++i) {
            QByteArray const& s = segments[i];
            bool const last = i + 1 == segments.size();
            QCOMPARE(s.size(), headers + (last ? payloadSize - i * gsoSize : gsoSize));
            QVERIFY2(transportChecksumValid(s, quint8(protocol)), qPrintable(QString("segment %1").arg(i)));
            if (ipVersion == 4) {
                QVERIFY(ipv4HeaderValid(s));
                QCOMPARE(get16(s, 2), quint16(s.size()));
                QCOMPARE(get16(s, 4), quint16(FirstId + i));
            } else {
                QCOMPARE(get16(s, 4), quint16(s.size() - 40));
            }
            if (protocol == Tcp) {
                QCOMPARE(get32(s, t + 4), FirstSequence + quint32(i * gsoSize));
                quint8 const segmentFlags = quint8(s[t + 13]);
                QCOMPARE(segmentFlags & (Psh | Fin), last ? flags & (Psh | Fin) : 0);
                QCOMPARE(segmentFlags & Cwr, i == 0 ? flags & Cwr : 0);
                QCOMPARE(segmentFlags & Ack, flags & Ack);
                QCOMPARE(s.mid(t + 20, 12), original.mid(t + 20, 12)); // options copied
            } else {
                QCOMPARE(get16(s, t + 4), quint16(s.size() - t));
            }
            rejoined += s.mid(headers);
        }
        QCOMPARE(rejoined, payload);
    }

    void completesThePartialChecksumOfAPlainPacket_data()
    {
        QTest::addColumn<int>("ipVersion");
        QTest::addColumn<int>("protocol");
        QTest::newRow("TCP/IPv4") << 4 << int(Tcp);
        QTest::newRow("UDP/IPv6") << 6 << int(Udp);
    }
    void completesThePartialChecksumOfAPlainPacket()
    {
        QFETCH(int, ipVersion);
        QFETCH(int, protocol);
        QByteArray const original = packet(ipVersion, quint8(protocol), payloadOf(777, 3));
        platform::PacketBatch batch(4, 2048);
        QList<QByteArray> const out = split(superFrame(original, quint8(protocol), 0, platform::VirtioGsoNone), batch);
        QCOMPARE(out.size(), 1);
        QCOMPARE(out[0], original);
        QCOMPARE(batch.freeSlots(), std::size_t(4)); // left in place, not copied

        QCOMPARE(split(frameOf({}, original), batch), QList<QByteArray>{original}); // no header flags: untouched
    }

    void refusesFramesItCannotCut_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("slotCount");
        QByteArray const v4 = packet(4, Tcp, payloadOf(3000, 2));
        QByteArray const v6 = packet(6, Tcp, payloadOf(3000, 2));
        QTest::newRow("header only") << QByteArray(platform::VirtioNetHeaderSize, '\0') << 8;
        QTest::newRow("TCPv4 type on IPv6") << superFrame(v6, Tcp, 1000, platform::VirtioGsoTcpV4) << 8;
        QTest::newRow("segment size 0") << superFrame(v4, Tcp, 0, platform::VirtioGsoTcpV4) << 8;
        QTest::newRow("segment beyond a slot") << superFrame(v4, Tcp, 2100, platform::VirtioGsoTcpV4) << 8;
        QTest::newRow("more segments than slots") << superFrame(v4, Tcp, 1000, platform::VirtioGsoTcpV4) << 2;
        QByteArray truncated = superFrame(v4, Tcp, 1000, platform::VirtioGsoTcpV4).left(10 + 30);
        QTest::newRow("headers cut off") << truncated << 8;
        // A reader that is told "true" takes the first packet: true must mean at least one.
        QTest::newRow("TCP headers without data") << superFrame(packet(4, Tcp, {}), Tcp, 1368, platform::VirtioGsoTcpV4) << 8;
        QTest::newRow("UDP header without data") << superFrame(packet(6, Udp, {}), Udp, 1372, platform::VirtioGsoUdpL4) << 8;
    }
    void refusesFramesItCannotCut()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, slotCount);
        platform::PacketBatch batch(std::size_t(slotCount), 2048);
        QVERIFY(!platform::splitTunFrame(reinterpret_cast<unsigned char*>(frame.data()), std::size_t(frame.size()), batch));
        QVERIFY(batch.empty());
    }

    void joinsOneFlowAndTheKernelsCutRestoresIt_data()
    {
        QTest::addColumn<int>("ipVersion");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("lastSize");
        QTest::newRow("IPv4, whole segments") << 4 << 20 << 1368;
        QTest::newRow("IPv4, short last") << 4 << 7 << 100;
        QTest::newRow("IPv6") << 6 << 12 << 1348;
    }
    void joinsOneFlowAndTheKernelsCutRestoresIt()
    {
        QFETCH(int, ipVersion);
        QFETCH(int, count);
        QFETCH(int, lastSize);
        int const segmentSize = ipVersion == 4 ? 1368 : 1348;
        QList<QByteArray> segments = flow(ipVersion, count, segmentSize, lastSize);
        Joined const joined = join(segments);
        QCOMPARE(joined.taken, std::size_t(count));
        QCOMPARE(joined.frame.header.gsoType, ipVersion == 4 ? platform::VirtioGsoTcpV4 : platform::VirtioGsoTcpV6);
        QCOMPARE(joined.frame.header.gsoSize, quint16(segmentSize));
        QCOMPARE(joined.frame.header.flags, platform::VirtioNeedsChecksum);
        if (ipVersion == 4)
            QVERIFY(ipv4HeaderValid(joined.bytes));

        // Completing the partial checksum over the whole super-packet gives a valid one.
        platform::PacketBatch batch(64, 2048);
        platform::VirtioNetHeader plain = joined.frame.header;
        plain.gsoType = platform::VirtioGsoNone;
        QList<QByteArray> const whole = split(frameOf(plain, joined.bytes), batch);
        QCOMPARE(whole.size(), 1);
        QVERIFY(transportChecksumValid(whole[0], Tcp));

        // Cut as the kernel cuts it, the super-packet gives back the very segments joined.
        QCOMPARE(split(frameOf(joined.frame.header, joined.bytes), batch), segments);
    }

    void keepsApartWhatMustNotJoin_data()
    {
        QTest::addColumn<QList<QByteArray>>("packets");
        QTest::addColumn<int>("taken");
        QTest::addColumn<int>("pushed");

        auto change = [](QList<QByteArray> segments, int index, auto&& edit, quint8 protocol = Tcp) {
            edit(segments[index]);
            fixChecksums(segments[index], protocol);
            return segments;
        };
        QList<QByteArray> const three = flow(4, 3, 1000);
        int const t = 20;
        QTest::newRow("gap in sequence") << change(three, 1, [&](QByteArray& p) { put32(p, t + 4, get32(p, t + 4) + 1); }) << 1 << 0;
        QTest::newRow("other port") << change(three, 1, [&](QByteArray& p) { put16(p, t, 40001); }) << 1 << 0;
        QTest::newRow("other acknowledgement") << change(three, 1, [&](QByteArray& p) { put32(p, t + 8, 1); }) << 1 << 0;
        QTest::newRow("other window") << change(three, 1, [&](QByteArray& p) { put16(p, t + 14, 9); }) << 1 << 0;
        QTest::newRow("other timestamp") << change(three, 1, [&](QByteArray& p) { p[t + 31] = 0x18; }) << 1 << 0;
        QTest::newRow("other TTL") << change(three, 1, [&](QByteArray& p) { p[8] = 63; }) << 1 << 0;
        QTest::newRow("other ECN bits") << change(three, 1, [&](QByteArray& p) { p[1] = 3; }) << 1 << 0;
        QTest::newRow("fragment") << change(three, 1, [&](QByteArray& p) { p[6] = 0x20; }) << 1 << 0;
        QTest::newRow("FIN") << change(three, 1, [&](QByteArray& p) { p[t + 13] = char(Ack | Fin); }) << 1 << 0;
        QTest::newRow("SYN first") << change(three, 0, [&](QByteArray& p) { p[t + 13] = char(Ack | Syn); }) << 1 << 0;
        QTest::newRow("PSH first") << change(three, 0, [&](QByteArray& p) { p[t + 13] = char(Ack | Psh); }) << 1 << 0;
        QList<QByteArray> badChecksum = three;
        badChecksum[1][t + 16] = char(badChecksum[1][t + 16] ^ 0x01);
        QTest::newRow("bad TCP checksum") << badChecksum << 1 << 0;
        QList<QByteArray> badHeader = three;
        badHeader[1][10] = char(badHeader[1][10] ^ 0x01);
        QTest::newRow("bad IPv4 header checksum") << badHeader << 1 << 0;
        QList<QByteArray> withUdp = three;
        withUdp[1] = packet(4, Udp, payloadOf(1000, 1));
        QTest::newRow("UDP between") << withUdp << 1 << 0;
        QList<QByteArray> longer = flow(4, 2, 1000);
        longer.append(packet(4, Tcp, payloadOf(1200, 2), FirstSequence + 2000));
        QTest::newRow("longer than the first") << longer << 2 << 0;
        QList<QByteArray> shortMiddle = flow(4, 2, 1000, 500);
        shortMiddle.append(packet(4, Tcp, payloadOf(1000, 3), FirstSequence + 1500, Ack, quint16(FirstId + 2)));
        QTest::newRow("short segment ends the run") << shortMiddle << 2 << 0;
        QTest::newRow("PSH ends the run and is kept")
            << change(three, 1, [&](QByteArray& p) { p[t + 13] = char(Ack | Psh); }) << 2 << 1;
        QTest::newRow("at most 64 KiB") << flow(4, 60, 1368) << (65535 - 52) / 1368 << 0;
        QTest::newRow("a lone segment") << flow(4, 1, 1000) << 1 << 0;
    }
    void keepsApartWhatMustNotJoin()
    {
        QFETCH(QList<QByteArray>, packets);
        QFETCH(int, taken);
        QFETCH(int, pushed);
        Joined const joined = join(packets);
        QCOMPARE(joined.taken, std::size_t(taken));
        if (taken == 1) {
            QCOMPARE(joined.frame.header.gsoType, platform::VirtioGsoNone);
            QCOMPARE(joined.frame.header.flags, quint8(0));
            QCOMPARE(joined.bytes, packets[0]); // goes as it came
            return;
        }
        QVERIFY(joined.bytes.size() <= 65535);
        QCOMPARE(quint8(joined.bytes[20 + 13]) & Psh, pushed ? Psh : 0);
        platform::PacketBatch batch(64, 2048);
        QCOMPARE(split(frameOf(joined.frame.header, joined.bytes), batch), packets.mid(0, taken));
    }
};

QTEST_APPLESS_MAIN(TunOffloadTest)
#include "test_tun_offload.moc"
