// Handshake and transport of the engine against the test responder: data both ways, queued
// packets, cookies, and datagrams that must be refused without touching the tunnel's state.
#include "engine_pair.h"
#include "wgengine.h"

#include <QSet>
#include <QTest>

using namespace wgengine;
using namespace std::chrono_literals;

namespace {

// Copies the bytes, for the slicing by left and mid and so that QCOMPARE can print them.
QByteArray bytesOf(const std::vector<uint8_t> &v) { return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size())); }
template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N> &a) { return std::vector<uint8_t>(a.begin(), a.end()); }

// A datagram from the responder's keypair that the engine must still accept.
void verifyStillAccepts(EnginePair &pair)
{
    // Each seal takes the responder's next counter, so a repeated call never sends a replay. A
    // failed QCOMPARE leaves only this helper; the calling test is marked failed but runs on.
    const auto packet = ipv4Packet(44, 0x11);
    const WireguardResult result = pair.decapsulate(pair.responder->seal(packet));
    QCOMPARE(result.op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    QCOMPARE(bytesOf(pair.output(result)), bytesOf(packet));
}

// One value for each way to spoil or misuse a datagram; badDatagramsChangeNothing builds the bytes
// from it.
enum class BadCase {
    Empty, ShortHeader, UnknownType, ReservedBytesSet, TruncatedHeader, TruncatedTag, FlippedCiphertext,
    FlippedTag, ForgedFarCounter, UnknownReceiver, Replayed, OutOfWindow, ResponseWrongSize, StaleResponse,
    PeerInitiation, UnrequestedCookieReply,
};

}  // namespace

// Lets the enum travel as a column of test data. It has to stand outside the unnamed namespace, as
// it specializes a Qt template.
Q_DECLARE_METATYPE(BadCase)

class TestWgEngineSession : public QObject {
    Q_OBJECT

private slots:
    void handshakeCarriesDataBothWays();
    void packetsBeforeTheSessionWaitForTheHandshake();
    void outOfOrderPacketsWithinTheWindowAreAccepted();
    // Qt Test pairs this with the slot of the same name without _data and runs that one once for
    // each row.
    void badDatagramsChangeNothing_data();
    void badDatagramsChangeNothing();
    void badResponsesLeaveTheHandshakePending();
    void presharedKeyMustMatch();
    void outputNeverPassesTheCapacity();
    void cookieReplyAddsMac2ToTheNextInitiation();
    void timestampsIncreaseAcrossTunnelsWithTheSameKeys();
    void initiationsHideTheClockAndTheHandshakeCount();
    void previousKeysStillOpenPacketsInFlight();
    void cInterfaceCarriesAHandshake();
};

// Walks one session from start to statistics. Time comes from pair.clock, which moves only when
// told to, so the ages and the round trip can be compared exactly.
void TestWgEngineSession::handshakeCarriesDataBothWays()
{
    EnginePair pair;
    // -1 means that there has been no handshake, as opposed to 0 for one just made.
    QCOMPARE(pair.tunnel->stats().time_since_last_handshake, -1);
    QCOMPARE(pair.tunnel->stats().estimated_rtt, -1);

    const WireguardResult initiation = pair.force();
    QCOMPARE(initiation.op, uint32_t(WRITE_TO_NETWORK));
    // The variable has the name of a namespace, but lookup before :: passes over variables, so
    // this is still the constant.
    QCOMPARE(initiation.size, uint64_t(initiation::kSize));
    QVERIFY(pair.answer(pair.output(initiation)));
    // The only time that passes between initiation and response, so it must come back as the
    // estimated round trip of 37 below.
    pair.clock.advance(37ms);
    const auto response = vec(pair.responder->createResponse(0x777, pair.clock.monotonic()));

    // The answer to a response confirms the session at once, as a keep-alive.
    const WireguardResult confirm = pair.decapsulate(response);
    QCOMPARE(confirm.op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(confirm.size, uint64_t(transport::kKeepaliveSize));
    std::vector<uint8_t> payload;
    QVERIFY(pair.responder->open(pair.out.data(), confirm.size, payload));
    QVERIFY(payload.empty());

    const auto v4 = ipv4Packet(100);
    const WireguardResult sealed = pair.encapsulate(v4);
    QCOMPARE(sealed.op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(sealed.size, uint64_t(transport::kOverhead + 112));  // padded to 16
    QVERIFY(pair.responder->open(pair.out.data(), sealed.size, payload));
    QCOMPARE(bytesOf(payload).left(100), bytesOf(v4));
    // 100 rounds up to 112, and the 12 bytes added must be zero. The receiver cuts them off by the
    // length in the IP header.
    QCOMPARE(bytesOf(payload).mid(100), QByteArray(12, 0));

    // 61 is no multiple of 16: the output must be exactly the packet, whatever padding came with
    // it.
    const auto fromPeerV4 = pair.responder->seal(ipv4Packet(61));
    WireguardResult opened = pair.decapsulate(fromPeerV4);
    QCOMPARE(opened.op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    QCOMPARE(bytesOf(pair.output(opened)), bytesOf(ipv4Packet(61)));
    const auto fromPeerV6 = pair.responder->seal(ipv6Packet(1280));
    opened = pair.decapsulate(fromPeerV6);
    // The op tells the caller the IP version, found in the decrypted packet itself.
    QCOMPARE(opened.op, uint32_t(WRITE_TO_TUNNEL_IPV6));
    QCOMPARE(bytesOf(pair.output(opened)), bytesOf(ipv6Packet(1280)));

    // A keep-alive from the peer is authenticated but gives nothing to write.
    QCOMPARE(pair.decapsulate(pair.responder->seal({})).op, uint32_t(WIREGUARD_DONE));

    pair.clock.advance(2500ms);
    const WireguardStats stats = pair.tunnel->stats();
    // 2.5 seconds count as 2: only whole seconds are reported.
    QCOMPARE(stats.time_since_last_handshake, 2);
    QCOMPARE(stats.estimated_rtt, 37);
    // Whole datagrams are counted, overhead included: 148 for the initiation, 32 for the
    // keep-alive and 144 for the sealed packet make 324.
    QCOMPARE(stats.tx_bytes, uint64_t(initiation.size + confirm.size + sealed.size));
    // The 32 is the peer's keep-alive, which counts as received though it gave nothing to write.
    QCOMPARE(stats.rx_bytes, uint64_t(response.size() + fromPeerV4.size() + fromPeerV6.size() + 32));
    QCOMPARE(stats.estimated_loss, 0.0f);
}

// The packet that finds no session starts the handshake, and the output buffer carries the
// initiation in its place.
void TestWgEngineSession::packetsBeforeTheSessionWaitForTheHandshake()
{
    EnginePair pair;
    const WireguardResult first = pair.encapsulate(ipv4Packet(60, 1));
    QCOMPARE(first.op, uint32_t(WRITE_TO_NETWORK));
    QCOMPARE(first.size, uint64_t(initiation::kSize));
    QVERIFY(pair.answer(pair.output(first)));
    // No second initiation while the first is unanswered, not even a forced one (the session
    // forces one as it starts, when a packet may already have started the handshake): the peer
    // answers only one of two so close, and a second would take the index that answer needs.
    QCOMPARE(pair.encapsulate(ipv4Packet(70, 2)).op, uint32_t(WIREGUARD_DONE));
    QCOMPARE(pair.tick().op, uint32_t(WIREGUARD_DONE));
    QCOMPARE(pair.force().op, uint32_t(WIREGUARD_DONE));

    const WireguardResult confirm = pair.decapsulate(vec(pair.responder->createResponse(9, pair.clock.monotonic())));
    QCOMPARE(confirm.op, uint32_t(WRITE_TO_NETWORK));
    std::vector<uint8_t> payload;
    QVERIFY(pair.responder->open(pair.out.data(), confirm.size, payload));
    // A waiting packet confirms the session in place of a keep-alive. What comes out is the later
    // one, of 70 bytes, not the 60-byte packet that started the handshake.
    QCOMPARE(bytesOf(payload).left(70), bytesOf(ipv4Packet(70, 2)));
    // Sent once only: the next datagram is a keep-alive when the timers call for one.
    QCOMPARE(pair.tick().op, uint32_t(WIREGUARD_DONE));
}

void TestWgEngineSession::outOfOrderPacketsWithinTheWindowAreAccepted()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 5; ++i)
        packets.push_back(pair.responder->seal(ipv4Packet(40 + i)));
    // The highest counter comes first, so the other four all arrive behind it and are accepted by
    // the window alone.
    for (int i : {4, 0, 2, 1, 3})
        QCOMPARE(pair.decapsulate(packets[size_t(i)]).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    // For an error the size field carries the code instead of a length. Each of the five is now
    // marked as seen, whatever order it came in.
    for (const auto &packet : packets)
        QCOMPARE(pair.decapsulate(packet).size, uint64_t(WIREGUARD_ERR_REPLAYED));
    // Packet 5 never arrives, 6 does: one of seven lost.
    pair.responder->seal(ipv4Packet(40));
    QCOMPARE(pair.decapsulate(pair.responder->seal(ipv4Packet(40))).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    // Counters 0 to 4 and 6 arrived, six of the seven up to the highest. The five replays above do
    // not change the figure.
    QCOMPARE(pair.tunnel->stats().estimated_loss, 1.0f / 7.0f);
}

void TestWgEngineSession::badDatagramsChangeNothing_data()
{
    // QFETCH finds a column by name and type, so these names must match the variables in the test.
    QTest::addColumn<BadCase>("badCase");
    QTest::addColumn<int>("expected");
    QTest::newRow("empty") << BadCase::Empty << int(WIREGUARD_ERR_INVALID_PACKET);
    QTest::newRow("shorter than a type") << BadCase::ShortHeader << int(WIREGUARD_ERR_INVALID_PACKET);
    QTest::newRow("unknown type") << BadCase::UnknownType << int(WIREGUARD_ERR_INVALID_PACKET);
    QTest::newRow("reserved bytes set") << BadCase::ReservedBytesSet << int(WIREGUARD_ERR_INVALID_PACKET);
    // 31 bytes, one less than the 16-byte header and the 16-byte tag, so the size alone rules it
    // out.
    QTest::newRow("transport shorter than header and tag") << BadCase::TruncatedHeader << int(WIREGUARD_ERR_INVALID_PACKET);
    // Long enough to pass the size check, so only the authentication can refuse it.
    QTest::newRow("transport missing a tag byte") << BadCase::TruncatedTag << int(WIREGUARD_ERR_INVALID_AEAD);
    QTest::newRow("flipped ciphertext bit") << BadCase::FlippedCiphertext << int(WIREGUARD_ERR_INVALID_AEAD);
    QTest::newRow("flipped tag bit") << BadCase::FlippedTag << int(WIREGUARD_ERR_INVALID_AEAD);
    // The counter is the nonce, so a changed one fails the tag. The code must come from there, not
    // from the replay check.
    QTest::newRow("forged counter far ahead") << BadCase::ForgedFarCounter << int(WIREGUARD_ERR_INVALID_AEAD);
    QTest::newRow("unknown receiver index") << BadCase::UnknownReceiver << int(WIREGUARD_ERR_WRONG_INDEX);
    QTest::newRow("replayed transport") << BadCase::Replayed << int(WIREGUARD_ERR_REPLAYED);
    QTest::newRow("behind the replay window") << BadCase::OutOfWindow << int(WIREGUARD_ERR_REPLAYED);
    QTest::newRow("response of the wrong size") << BadCase::ResponseWrongSize << int(WIREGUARD_ERR_INVALID_PACKET);
    // The index was used up when the handshake completed, so the same response no longer finds one
    // that waits for it.
    QTest::newRow("replayed response") << BadCase::StaleResponse << int(WIREGUARD_ERR_WRONG_INDEX);
    // Our own initiation played back: well formed, but of a kind this side does not take.
    QTest::newRow("initiation from the peer") << BadCase::PeerInitiation << int(WIREGUARD_ERR_UNEXPECTED_PACKET);
    QTest::newRow("cookie reply nobody asked for") << BadCase::UnrequestedCookieReply << int(WIREGUARD_ERR_WRONG_INDEX);
}

// Brings up a session, holds back one good datagram, delivers the bad one, then shows that the
// counters stand still and the good one is still accepted.
void TestWgEngineSession::badDatagramsChangeNothing()
{
    QFETCH(BadCase, badCase);
    QFETCH(int, expected);
    EnginePair pair;
    const WireguardResult initiation = pair.force();
    const auto initiationBytes = pair.output(initiation);
    QVERIFY(pair.answer(initiationBytes));
    const auto response = vec(pair.responder->createResponse(0x42, pair.clock.monotonic()));
    QCOMPARE(pair.decapsulate(response).op, uint32_t(WRITE_TO_NETWORK));
    // Counter 0, delivered here so that the Replayed case can send it again.
    const auto accepted = pair.responder->seal(ipv4Packet(50));
    QCOMPARE(pair.decapsulate(accepted).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    // Counter 1, delivered only after the bad datagram. It is not const because the OutOfWindow
    // case has to replace it.
    auto good = pair.responder->seal(ipv4Packet(80));

    std::vector<uint8_t> bad;
    switch (badCase) {
    case BadCase::Empty: break;
    case BadCase::ShortHeader: bad = {4, 0, 0}; break;
    // Types run from 1 to 4, so 5 is the first unknown one.
    case BadCase::UnknownType: bad = good; bad[0] = 5; break;
    // The type is one byte followed by three that must be zero; this sets one of the three.
    case BadCase::ReservedBytesSet: bad = good; bad[2] = 1; break;
    case BadCase::TruncatedHeader: bad.assign(good.begin(), good.begin() + 31); break;
    case BadCase::TruncatedTag: bad.assign(good.begin(), good.end() - 1); break;
    case BadCase::FlippedCiphertext: bad = good; bad[transport::kPayload + 3] ^= 0x20; break;
    case BadCase::FlippedTag: bad = good; bad.back() ^= 1; break;
    // Claims counter 1048576. If the window moved before the tag was checked, good with counter 1
    // would fall far behind it and be refused below.
    case BadCase::ForgedFarCounter: bad = good; storeLe64(bad.data() + transport::kCounter, 1u << 20); break;
    case BadCase::UnknownReceiver: bad = good; bad[transport::kReceiver] ^= 0x80; break;
    case BadCase::Replayed: bad = accepted; break;
    // bad keeps counter 1 while the loop seals as many more as the window holds. With a window of
    // 8 they would be 2 to 9: once 9 is accepted the window reaches back to 2, and 1 is just
    // outside. Only the last is delivered, and good becomes a new datagram after it.
    case BadCase::OutOfWindow: {
        bad = good;
        for (uint64_t i = 0; i < kReplayWindowSize; ++i)
            good = pair.responder->seal(ipv4Packet(80));
        QCOMPARE(pair.decapsulate(good).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
        good = pair.responder->seal(ipv4Packet(80));
        break;
    }
    // The genuine response with one byte more: the size must match exactly, not just suffice.
    case BadCase::ResponseWrongSize: bad = response; bad.push_back(0); break;
    case BadCase::StaleResponse: bad = response; break;
    case BadCase::PeerInitiation: bad = initiationBytes; break;
    // Made for our real initiation, but that handshake is complete and no longer waits for a
    // cookie.
    case BadCase::UnrequestedCookieReply: bad = vec(pair.responder->createCookieReply(initiationBytes.data())); break;
    }

    // Taken after all the setup, so the comparison covers the bad datagram alone.
    const WireguardStats before = pair.tunnel->stats();
    const WireguardResult result = pair.decapsulate(bad);
    QCOMPARE(result.op, uint32_t(WIREGUARD_ERROR));
    QCOMPARE(int(result.size), expected);
    const WireguardStats after = pair.tunnel->stats();
    // A refused datagram is not counted as received, and the refusal sends nothing.
    QCOMPARE(after.rx_bytes, before.rx_bytes);
    QCOMPARE(after.tx_bytes, before.tx_bytes);
    // Shows that the keys are in place and the window has not moved past this counter.
    QCOMPARE(pair.decapsulate(good).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    verifyStillAccepts(pair);
    // Nothing was set off either: no keep-alive or handshake is due.
    QCOMPARE(pair.tick().op, uint32_t(WIREGUARD_DONE));
}

void TestWgEngineSession::badResponsesLeaveTheHandshakePending()
{
    EnginePair pair;
    int sessions = 0;
    // A lambda without captures can serve as a plain function pointer; the counter reaches it
    // through the context argument.
    pair.tunnel->setSessionListener([](void *count) { ++*static_cast<int *>(count); }, &sessions);
    QVERIFY(pair.answer(pair.output(pair.force())));
    const auto response = vec(pair.responder->createResponse(0x99, pair.clock.monotonic()));

    auto badMac = response;
    badMac[response::kMac1] ^= 1;
    QCOMPARE(pair.decapsulate(badMac).size, uint64_t(WIREGUARD_ERR_INVALID_MAC));
    auto wrongIndex = response;
    // mac1 covers the receiver index, so this change spoils both. WRONG_INDEX rather than
    // INVALID_MAC shows that the index is checked first.
    wrongIndex[response::kReceiver] ^= 1;
    QCOMPARE(pair.decapsulate(wrongIndex).size, uint64_t(WIREGUARD_ERR_WRONG_INDEX));
    QCOMPARE(pair.tunnel->stats().time_since_last_handshake, -1);
    QCOMPARE(sessions, 0);

    // Still pending: the genuine response completes it.
    QCOMPARE(pair.decapsulate(response).op, uint32_t(WRITE_TO_NETWORK));
    // 0, as the clock has not moved since the session began.
    QCOMPARE(pair.tunnel->stats().time_since_last_handshake, 0);
    QCOMPARE(sessions, 1);
    // The same response again is stale and makes no second session.
    QCOMPARE(pair.decapsulate(response).op, uint32_t(WIREGUARD_ERROR));
    QCOMPARE(sessions, 1);
}

void TestWgEngineSession::presharedKeyMustMatch()
{
    Key psk, otherPsk;
    // Used only as a source of 32 random bytes; a preshared key is no private key.
    QVERIFY(crypto::generatePrivateKey(psk) && crypto::generatePrivateKey(otherPsk));
    EnginePair matching(0, psk, psk);
    QCOMPARE(matching.handshake().size(), transport::kKeepaliveSize);

    EnginePair mismatched(0, psk, otherPsk);
    // The responder accepts the initiation in spite of the other key: the preshared key enters the
    // handshake only with the response.
    QVERIFY(mismatched.answer(mismatched.output(mismatched.force())));
    const auto response = vec(mismatched.responder->createResponse(1, mismatched.clock.monotonic()));
    // mac1 and the index do not depend on the preshared key, so the mismatch shows only when the
    // response is decrypted.
    QCOMPARE(mismatched.decapsulate(response).size, uint64_t(WIREGUARD_ERR_INVALID_AEAD));
    QCOMPARE(mismatched.tunnel->stats().time_since_last_handshake, -1);
    QCOMPARE(mismatched.tunnel->stats().rx_bytes, 0u);
}

void TestWgEngineSession::outputNeverPassesTheCapacity()
{
    EnginePair pair;
    // The fill value makes any write visible. Each refused call must leave all 300 bytes alone,
    // also those within the capacity it was given.
    std::vector<uint8_t> out(300, 0xee);
    // One byte short of an initiation. The refusal must leave the tunnel fit for the full
    // handshake that follows.
    WireguardResult result = pair.tunnel->forceHandshake(out.data(), initiation::kSize - 1);
    QCOMPARE(result.size, uint64_t(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL));
    QCOMPARE(out, std::vector<uint8_t>(300, 0xee));

    QVERIFY(!pair.handshake().empty());
    const auto packet = ipv4Packet(100);
    // One byte short again: the 100-byte packet needs room for its padded 112 bytes and the
    // overhead.
    result = pair.tunnel->encapsulate(packet.data(), packet.size(), out.data(), transport::kOverhead + 111);
    QCOMPARE(result.size, uint64_t(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL));
    QCOMPARE(out, std::vector<uint8_t>(300, 0xee));

    const auto datagram = pair.responder->seal(packet);
    // The packet would fit in 111 bytes, but the plaintext with its padding takes 112, and that is
    // the room required.
    result = pair.tunnel->decapsulate(datagram.data(), datagram.size(), out.data(), 111);
    QCOMPARE(result.size, uint64_t(WIREGUARD_ERR_DESTINATION_BUFFER_TOO_SMALL));
    QCOMPARE(out, std::vector<uint8_t>(300, 0xee));
    // Refused for room, not consumed: the same datagram is accepted with room enough.
    QCOMPARE(pair.decapsulate(datagram).op, uint32_t(WRITE_TO_TUNNEL_IPV4));

    // An empty payload is a keep-alive on the wire, so an empty packet is an error and not sent as
    // one.
    QCOMPARE(pair.tunnel->encapsulate(packet.data(), 0, out.data(), out.size()).size, uint64_t(WIREGUARD_ERR_INVALID_PACKET));
    QCOMPARE(pair.tunnel->encapsulate(packet.data(), kMaxPacketSize + 1, out.data(), out.size()).size,
             uint64_t(WIREGUARD_ERR_INVALID_PACKET));
}

void TestWgEngineSession::cookieReplyAddsMac2ToTheNextInitiation()
{
    EnginePair pair;
    const auto first = pair.output(pair.force());
    // A cookie reply is bound to the mac1 of the initiation it answers, so it is built from those
    // bytes.
    const auto reply = vec(pair.responder->createCookieReply(first.data()));

    auto forged = reply;
    // The changed cookie fails its authentication but must not use up the wait for a reply: the
    // genuine one is accepted right after it. Once taken, the same reply is unexpected.
    forged[cookie_reply::kCookie + 2] ^= 1;
    QCOMPARE(pair.decapsulate(forged).size, uint64_t(WIREGUARD_ERR_INVALID_AEAD));
    QCOMPARE(pair.decapsulate(reply).op, uint32_t(WIREGUARD_DONE));
    QCOMPARE(pair.decapsulate(reply).size, uint64_t(WIREGUARD_ERR_UNEXPECTED_PACKET));

    // The retry carries mac2 from the cookie, and the loaded responder takes it.
    pair.clock.advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    const WireguardResult retry = pair.tick();
    QCOMPARE(retry.op, uint32_t(WRITE_TO_NETWORK));
    const auto second = pair.output(retry);
    QVERIFY(pair.responder->hasValidMac2(second.data()));
    QVERIFY(pair.answer(second));

    // An old cookie is no longer used.
    pair.clock.advance(kCookieSecretMaxAge);
    const auto late = pair.output(pair.force());
    // mac2 is the last field, so mid runs to the end, and all zero means that no cookie was used.
    QCOMPARE(bytesOf(late).mid(initiation::kMac2), QByteArray(16, 0));
}

void TestWgEngineSession::timestampsIncreaseAcrossTunnelsWithTheSameKeys()
{
    EnginePair pair;
    // The responder remembers the timestamp of this initiation and takes only later ones from the
    // same key.
    QVERIFY(pair.answer(pair.output(pair.force())));
    // A second tunnel with the same keys on the same clock time: its initiation must not look replayed.
    Tunnel::Config config;
    config.privateKey = pair.initiatorPrivate;
    crypto::derivePublicKey(pair.responderPrivate, config.peerPublicKey);
    auto again = Tunnel::create(config, pair.clock);
    QVERIFY(again);
    std::vector<uint8_t> out(initiation::kSize);
    // The clock has not moved and the two tunnels share no object but it, so a last timestamp kept
    // inside each tunnel would not be enough to pass.
    QCOMPARE(again->forceHandshake(out.data(), out.size()).op, uint32_t(WRITE_TO_NETWORK));
    QVERIFY(pair.answer(out));
    QCOMPARE(pair.responder->initiationsConsumed(), 2);
    // A replayed initiation is what the peer must refuse.
    QVERIFY(!pair.answer(out));
}

void TestWgEngineSession::initiationsHideTheClockAndTheHandshakeCount()
{
    EnginePair pair;
    QSet<uint32_t> indices;
    QSet<uint32_t> upperBits;
    for (int round = 0; round < 8; ++round) {
        // An uneven step, a little longer each round, so low bits of the clock would show in the
        // timestamp if they were kept.
        pair.clock.advance(std::chrono::nanoseconds(6123456789 + round * 7777));
        QVERIFY(!pair.handshake().empty());
        // The nanoseconds (big-endian, after the 8 bytes of seconds) keep only their upper bits.
        const auto &timestamp = pair.responder->lastTimestamp();
        const uint32_t nanos = uint32_t(timestamp[8]) << 24 | uint32_t(timestamp[9]) << 16
            | uint32_t(timestamp[10]) << 8 | timestamp[11];
        // The low 24 bits are zero, which leaves steps of 16777216 ns, about 17 ms: 123456789
        // becomes 117440512.
        QCOMPARE(nanos & 0xffffffu, 0u);
        // Timestamps moved forward to stay increasing must carry into the seconds, not run past a
        // full second here.
        QVERIFY(nanos < 1000000000u);
        indices.insert(pair.responder->lastSenderIndex());
        upperBits.insert(pair.responder->lastSenderIndex() >> 8);
    }
    // Random session indices: no two alike, and no shared prefix with a counter below it.
    QCOMPARE(indices.size(), 8);
    QVERIFY(upperBits.size() > 1);
}

// A datagram sealed under the first session arrives after a second one has replaced it. It must
// still open, and so must one sealed under the new keys.
void TestWgEngineSession::previousKeysStillOpenPacketsInFlight()
{
    EnginePair pair;
    QVERIFY(!pair.handshake().empty());
    const auto inFlight = pair.responder->seal(ipv4Packet(64));
    pair.clock.advance(30s);
    QVERIFY(!pair.handshake().empty());
    QCOMPARE(pair.decapsulate(inFlight).op, uint32_t(WRITE_TO_TUNNEL_IPV4));
    verifyStillAccepts(pair);
}

// The same exchange through the C functions alone, with base64 keys and plain buffers, against a
// responder built from the raw key bytes.
void TestWgEngineSession::cInterfaceCarriesAHandshake()
{
    Key responderPrivate;
    QVERIFY(crypto::generatePrivateKey(responderPrivate));
    const X25519Key own = wgengine_generate_private_key();
    const X25519Key ownPublic = wgengine_public_key(own);
    X25519Key peerPrivate;
    std::memcpy(peerPrivate.key, responderPrivate.data(), 32);
    const X25519Key peerPublic = wgengine_public_key(peerPrivate);
    char *ownText = wgengine_key_to_base64(own);
    char *peerText = wgengine_key_to_base64(peerPublic);
    WgEngineTunnel *tunnel = wgengine_tunnel_new(ownText, peerText, nullptr, 30, 0);
    // Freed while the tunnel lives on, so the tunnel must have taken what it needs from the texts
    // during the call.
    wgengine_free_key_text(ownText);
    wgengine_free_key_text(peerText);
    QVERIFY(tunnel);
    int sessions = 0;
    wgengine_set_session_listener(tunnel, [](void *count) { ++*static_cast<int *>(count); }, &sessions);

    PublicKey initiatorPublic;
    std::memcpy(initiatorPublic.data(), ownPublic.key, 32);
    TestResponder responder(responderPrivate, initiatorPublic);
    // Every call below writes into this one buffer, so each output has to be consumed before the
    // next call.
    std::vector<uint8_t> out(2048);
    WireguardResult result = wgengine_force_handshake(tunnel, out.data(), uint32_t(out.size()));
    QCOMPARE(result.op, uint32_t(WRITE_TO_NETWORK));
    QVERIFY(responder.consumeInitiation(out.data(), result.size));
    // Forced, then ticked at once: one initiation only.
    QCOMPARE(wgengine_tick(tunnel, out.data(), uint32_t(out.size())).op, uint32_t(WIREGUARD_DONE));
    const auto response = responder.createResponse(3, 0s);
    QCOMPARE(sessions, 0);
    result = wgengine_decapsulate(tunnel, response.data(), uint32_t(response.size()), out.data(), uint32_t(out.size()));
    QCOMPARE(result.op, uint32_t(WRITE_TO_NETWORK));
    // The listener has run by the time decapsulate returns, not at a later tick.
    QCOMPARE(sessions, 1);
    const auto packet = ipv6Packet(200);
    result = wgengine_encapsulate(tunnel, packet.data(), uint32_t(packet.size()), out.data(), uint32_t(out.size()));
    std::vector<uint8_t> payload;
    QVERIFY(responder.open(out.data(), result.size, payload));
    // The packet is padded from 200 to 208 bytes, so only the first 200 are compared.
    QCOMPARE(bytesOf(payload).left(200), bytesOf(packet));
    const WireguardStats stats = wgengine_stats(tunnel);
    QCOMPARE(stats.time_since_last_handshake, 0);
    // Only the response has come in so far.
    QCOMPARE(stats.rx_bytes, uint64_t(response::kSize));
    // Transport data from the peer is no new session.
    const auto reply = responder.seal(ipv4Packet(60));
    QCOMPARE(wgengine_decapsulate(tunnel, reply.data(), uint32_t(reply.size()), out.data(), uint32_t(out.size())).op,
             uint32_t(WRITE_TO_TUNNEL_IPV4));
    QCOMPARE(sessions, 1);
    // Freed last, as the tunnel holds a pointer to sessions for its listener.
    wgengine_tunnel_free(tunnel);
}

// Needs no GUI and, unlike the test against wireguard-go, no namespaces: both ends live in this
// process.
QTEST_GUILESS_MAIN(TestWgEngineSession)
#include "test_wgengine_session.moc"
