// Known-answer tests of the engine's primitives and its key texts.
#include "crypto.h"
#include "key_text.h"
#include "wgengine.h"

#include <QByteArray>
#include <QTest>

#include <vector>

using namespace wgengine;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
// The pointer lasts only as long as the array it came from and its buffer stay unchanged.
const uint8_t *u8(const QByteArray &a) { return reinterpret_cast<const uint8_t *>(a.constData()); }
QByteArray asBytes(const uint8_t *data, size_t size) { return QByteArray(reinterpret_cast<const char *>(data), int(size)); }

// No length is checked here, so the array must hold a whole 32-byte key.
Key keyFrom(const QByteArray &bytes) { return Key(u8(bytes)); }
// Copies as many bytes as the key holds, so a shorter array would be read past its end.
PublicKey publicFrom(const QByteArray &bytes)
{
    PublicKey key;
    std::memcpy(key.data(), bytes.constData(), key.size());
    return key;
}

// Consecutive byte values starting at from. They wrap after 0xff, so long sequences repeat every
// 256 bytes: sequence(0x45, 52) ends at 0x78, while sequence(0x33, 1420) goes round several times.
QByteArray sequence(int from, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(char(from + i));
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test of its own. A slot ending in _data fills a table, and
// the slot of the same name without that ending runs once per row, so column names and types must
// match between the two. Fixed vectors pin the primitives to published or independently made
// values; the contexts are then compared with the one-shot AEAD, and key handling is tested
// through the engine's public calls.
class TestWgEngineCrypto : public QObject {
    Q_OBJECT

private slots:
    void blake2sHashAndKeyedMac();
    void hmacAndKdf();
    void x25519MatchesKnownAnswer();
    void hchacha20MatchesKnownAnswer();
    void xchacha20Poly1305MatchesKnownAnswer();
    void xchacha20Poly1305RefusesTampering();
    void chacha20Poly1305MatchesRfc8439();
    void transportSealAndOpenMatchKnownAnswers_data();
    void transportSealAndOpenMatchKnownAnswers();
    void transportContextMatchesOneShotAead();
    void transportOpenRefusesTampering_data();
    void transportOpenRefusesTampering();
    void generatedKeysAreClampedAndRoundTripAsText();
    void keyTextIsStrict_data();
    void keyTextIsStrict();
    void tunnelRefusesUnusableKeys_data();
    void tunnelRefusesUnusableKeys();
};

void TestWgEngineCrypto::blake2sHashAndKeyedMac()
{
    uint8_t digest[32];
    // Passed in two pieces, the input must hash as the single text "abc" would: the pieces are
    // joined without any separator or length.
    QVERIFY(crypto::hash(digest, {crypto::bytes("a", 1), crypto::bytes("bc", 2)}));
    QCOMPARE(asBytes(digest, 32), hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));

    // Keyed BLAKE2s with a 16-byte output: the output length is part of the parameter block, so
    // it is not a prefix of the 32-byte MAC.
    const QByteArray key = sequence(0, 32);
    // These 64 bytes are exactly one BLAKE2s block. The call below splits them into 10 and 54, so
    // the pieces must be gathered into one block before it is processed.
    const QByteArray input = sequence(0, 64);
    uint8_t mac[16];
    QVERIFY(crypto::mac(mac, {u8(key), 32}, {{u8(input), 10}, {u8(input) + 10, 54}}));
    QCOMPARE(asBytes(mac, 16), hex("f1efa90d2547036841ecd3627fafbc36"));
}

void TestWgEngineCrypto::hmacAndKdf()
{
    const QByteArray key = sequence(0, 32);
    uint8_t out[32];
    QVERIFY(crypto::hmac(out, {u8(key), 32}, {crypto::bytes("WireGuard", 9)}));
    QCOMPARE(asBytes(out, 32), hex("5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d"));

    // The three outputs come from one call and form a chain, so a mistake in an earlier step would
    // show in the later ones too. Each has its own expected value to tell where it starts.
    Key t1, t2, t3;
    QVERIFY(crypto::kdf(keyFrom(key), crypto::bytes("input key material", 18), &t1, &t2, &t3));
    QCOMPARE(asBytes(t1.data(), 32), hex("93e2a65883e34ac95485f5d0aa4b09163a4e944dab8cf9406d3a138e362851c6"));
    QCOMPARE(asBytes(t2.data(), 32), hex("dd6fae42afdb2a41170f44dc5b885ec4cfd17c8dd324d38b390c548630dd0a83"));
    QCOMPARE(asBytes(t3.data(), 32), hex("4125e0adfa9b7e736615e99dde6f3f0b64b949d8b480e82cab2e685dc286e45d"));
}

void TestWgEngineCrypto::x25519MatchesKnownAnswer()
{
    // The well-known X25519 example pair: one side's private key gives its public key, and
    // together with the other side's public key it gives the shared secret.
    const Key alice = keyFrom(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PublicKey alicePublic;
    QVERIFY(crypto::derivePublicKey(alice, alicePublic));
    QCOMPARE(asBytes(alicePublic.data(), 32), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    Key shared;
    QVERIFY(crypto::dh(alice, publicFrom(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")), shared));
    QCOMPARE(asBytes(shared.data(), 32), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

void TestWgEngineCrypto::hchacha20MatchesKnownAnswer()
{
    const QByteArray key = sequence(0, 32);
    // HChaCha20 takes 16 bytes of nonce, not the 12 of the ChaCha20 AEAD, and its 32-byte output
    // serves as the subkey of XChaCha20.
    const QByteArray nonce = hex("000000090000004a0000000031415927");
    uint8_t out[32];
    QVERIFY(crypto::hchacha20(out, u8(key), u8(nonce)));
    QCOMPARE(asBytes(out, 32), hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

namespace {
// The inputs and result of one XChaCha20-Poly1305 example, shared by the two tests that follow.
// These objects are built in the order they stand here.
const QByteArray kXPlaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                               "the future, sunscreen would be it.";
const QByteArray kXAad = QByteArray::fromHex("50515253c0c1c2c3c4c5c6c7");
const QByteArray kXKey = sequence(0x80, 32);
// 24 bytes, 0x40 to 0x57: the first 16 go into HChaCha20 and the last 8 into the nonce of the
// inner cipher.
const QByteArray kXNonce = sequence(0x40, 24);
// 114 bytes of ciphertext, as long as the plaintext, followed by the 16-byte tag on the last line.
const QByteArray kXSealed = QByteArray::fromHex(
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
    "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
    "21f9664c97637da9768812f615c68b13b52e"
    "c0875924c1c7987947deafd8780acf49");
}  // namespace

void TestWgEngineCrypto::xchacha20Poly1305MatchesKnownAnswer()
{
    // The output buffer needs 16 bytes more than the plaintext for the tag that is written after
    // the ciphertext.
    QByteArray sealed(kXPlaintext.size() + 16, 0);
    QVERIFY(crypto::xaeadSeal(reinterpret_cast<uint8_t *>(sealed.data()), u8(kXKey), u8(kXNonce),
                              {u8(kXPlaintext), size_t(kXPlaintext.size())}, {u8(kXAad), size_t(kXAad.size())}));
    // Compared as hex so that a failure prints readable digits.
    QCOMPARE(sealed.toHex(), kXSealed.toHex());

    QByteArray opened(kXPlaintext.size(), 0);
    QVERIFY(crypto::xaeadOpen(reinterpret_cast<uint8_t *>(opened.data()), u8(kXKey), u8(kXNonce),
                              {u8(kXSealed), size_t(kXSealed.size())}, {u8(kXAad), size_t(kXAad.size())}));
    QCOMPARE(opened, kXPlaintext);
}

void TestWgEngineCrypto::xchacha20Poly1305RefusesTampering()
{
    QByteArray opened(kXPlaintext.size(), 0);
    // Each call below changes one input against the valid set from the test above, so a refusal
    // can only come from that change.
    auto opens = [&](QByteArray sealed, QByteArray aad, QByteArray nonce) {
        return crypto::xaeadOpen(reinterpret_cast<uint8_t *>(opened.data()), u8(kXKey), u8(nonce),
                                 {u8(sealed), size_t(sealed.size())}, {u8(aad), size_t(aad.size())});
    };
    QByteArray flipped = kXSealed;
    flipped[3] = char(flipped[3] ^ 1);
    QByteArray badTag = kXSealed;
    badTag[badTag.size() - 1] = char(badTag[badTag.size() - 1] ^ 0x80);
    // With the first 16 nonce bytes unchanged, HChaCha20 yields the same subkey. The message is
    // then refused only if the last 8 bytes really reach the inner cipher.
    QByteArray otherNonce = kXNonce;
    otherNonce[20] = char(otherNonce[20] ^ 1);  // in the part that bypasses HChaCha20
    QVERIFY(!opens(flipped, kXAad, kXNonce));
    QVERIFY(!opens(badTag, kXAad, kXNonce));
    // The additional data is 12 bytes long; dropping the last one must break the tag just as a
    // changed byte would.
    QVERIFY(!opens(kXSealed, kXAad.left(11), kXNonce));
    QVERIFY(!opens(kXSealed, kXAad, otherNonce));
    // Shorter than a tag, so the text length, size minus 16, would fall below zero if it were
    // computed before the check.
    QVERIFY(!opens(kXSealed.left(15), kXAad, kXNonce));
}

// RFC 8439 A.5: its nonce has the 4 zero bytes of ours, so the counter carries the other 8.
void TestWgEngineCrypto::chacha20Poly1305MatchesRfc8439()
{
    const Key key = keyFrom(hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"));
    // Stored little-endian after four zero bytes, this gives the nonce bytes 01 02 03 04 05 06 07
    // 08 of the RFC's example. The wrong byte order would already fail to open.
    const uint64_t counter = 0x0807060504030201;
    const QByteArray aad = hex("f33388860000000000004e91");
    const QByteArray sealed = hex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
        "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
        "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
        "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
        "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
        "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");
    QByteArray opened(sealed.size() - 16, 0);
    QVERIFY(crypto::aeadOpen(reinterpret_cast<uint8_t *>(opened.data()), key, counter, {u8(sealed), size_t(sealed.size())},
                             {u8(aad), size_t(aad.size())}));
    // The start of the text is enough here, because sealing the opened text again below must
    // reproduce every byte of ciphertext and tag.
    QVERIFY(opened.startsWith("Internet-Drafts are draft documents valid for a maximum of six months"));
    QByteArray resealed(sealed.size(), 0);
    QVERIFY(crypto::aeadSeal(reinterpret_cast<uint8_t *>(resealed.data()), key, counter, {u8(opened), size_t(opened.size())},
                             {u8(aad), size_t(aad.size())}));
    QCOMPARE(resealed.toHex(), sealed.toHex());
}

namespace {
// RFC 8439 2.8.2's key and text; the expected values come from an independent implementation of
// RFC 8439 (checked against its vectors) with our transport nonce, no AAD and zero padding to 16.
const Key kTransportKey = keyFrom(sequence(0x80, 32));
// 114 bytes, so padding to a multiple of 16 adds 14 zero bytes and makes 128.
const QByteArray kTransportText = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                  "the future, sunscreen would be it.";

// Gives the digest as hex text, the form the table holds. If hashing fails the result is empty and
// cannot equal a 64-digit expected value.
QByteArray hashOf(const QByteArray &data)
{
    uint8_t digest[32];
    if (!crypto::hash(digest, {{u8(data), size_t(data.size())}}))
        return {};
    return asBytes(digest, 32).toHex();
}

// Seals with a new context and returns ciphertext and tag, or an empty array on failure, which
// callers must treat as such.
QByteArray transportSealed(const QByteArray &plaintext, uint64_t counter)
{
    crypto::AeadContext sealer(kTransportKey);
    const size_t padded = transport::paddedLength(size_t(plaintext.size()));
    // Filled with 0xee rather than zero, so a part of the output the context failed to write does
    // not pass for a result.
    QByteArray sealed(int(padded + 16), '\xee');
    if (!sealer.isValid()
        || !sealer.seal(reinterpret_cast<uint8_t *>(sealed.data()), counter, {u8(plaintext), size_t(plaintext.size())}, padded))
        return {};
    return sealed;
}
}  // namespace

void TestWgEngineCrypto::transportSealAndOpenMatchKnownAnswers_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<QByteArray>("sealedHash");  // BLAKE2s-256 of ciphertext || tag
    QTest::addColumn<QByteArray>("tag");

    // An empty plaintext needs no padding, so the sealed message is the tag alone and the hash
    // covers just those 16 bytes.
    QTest::newRow("keep-alive") << QByteArray() << quint64(0)
                                << QByteArray("38575b0c4717a39ed39f0c444b2dc05fa55d2d83d438bb258b6e80b7077f7544")
                                << QByteArray("3ae5d3f2a376d317eaea5aef0215ba54");
    QTest::newRow("acknowledgement, 52 padded to 64") << sequence(0x45, 52) << quint64(1)
                                << QByteArray("ff6f2f29b75a0615dcb810e602ea91d1ad2a43b26c2bbf3e197f042afac1fd60")
                                << QByteArray("453cce2284c82adb76b4c64e3213e6a2");
    QTest::newRow("40 padded to 48") << sequence(0x10, 40) << quint64(0xffff)
                                << QByteArray("addd9f8a0ebc11ea50aeabff10742a184d08363959e85c7d7bf47acac0667a5a")
                                << QByteArray("a988cfb27e36a44d166538fa383412da");
    QTest::newRow("64, no padding") << sequence(0x20, 64) << quint64(7)
                                << QByteArray("d5b3c1eda26994aa28f29da741099fb81ae96ec8bd1813a69752b6a64aed79ad")
                                << QByteArray("bc0610a14f16ff4bb5a42f3f531095de");
    // Little-endian, the counter gives the nonce bytes 40 to 47 of the RFC's example. The first
    // four bytes are zero here and not there, and there is no additional data, so the RFC's own
    // ciphertext does not apply.
    QTest::newRow("RFC 8439 text, 114 padded to 128") << kTransportText << quint64(0x4746454443424140)
                                << QByteArray("c67f86006862cb21d3010fe498f547a5bf4f1112dc54420e20fe101449ba6aa2")
                                << QByteArray("2fb1f5bad2ee98e9648bb17f432dcce4");
    // The counter is above 32 bits: a context that put only the low half into the nonce would seal
    // as if it were 5 and miss the expected value.
    QTest::newRow("segment, 1420 padded to 1424") << sequence(0x33, 1420) << quint64(0x100000005)
                                << QByteArray("94243cd34f65ad771ea817cd1fe839a3a1aa439588b86383a645365f62c4cb90")
                                << QByteArray("2b0af1b48f7784d454ef161fc13511f7");
    QTest::newRow("1408, no padding") << sequence(0x99, 1408) << quint64(0xffffffffffffffe)
                                << QByteArray("d1f99ba48efc26ca9f65e1c14b7ac3ca0fcbddfb0d9853d67017dfc0b0d4582d")
                                << QByteArray("7986b7fbfa76b79faa72dea48e1c2d6f");
}

void TestWgEngineCrypto::transportSealAndOpenMatchKnownAnswers()
{
    QFETCH(QByteArray, plaintext);
    QFETCH(quint64, counter);
    QFETCH(QByteArray, sealedHash);
    QFETCH(QByteArray, tag);

    const QByteArray sealed = transportSealed(plaintext, counter);
    // The tag is the last 16 bytes. It depends on the whole ciphertext, and the hash below then
    // covers both together.
    QCOMPARE(sealed.right(16).toHex(), tag);
    QCOMPARE(hashOf(sealed), sealedHash);

    // One context for many messages: the second seal with the same counter gives the same bytes.
    crypto::AeadContext sealer(kTransportKey);
    QByteArray again(sealed.size(), 0);
    // The message sealed first, with counter + 1, leaves the context in another state. Sealing
    // with the original counter must still give the original bytes, so nothing may carry over from
    // one message to the next.
    for (uint64_t other : {counter + 1, counter}) {
        const size_t padded = size_t(sealed.size() - 16);
        QVERIFY(sealer.seal(reinterpret_cast<uint8_t *>(again.data()), other, {u8(plaintext), size_t(plaintext.size())}, padded));
    }
    QCOMPARE(again.toHex(), sealed.toHex());

    crypto::AeadContext opener(kTransportKey);
    // The 0xee fill shows that the zeros found after the text were written by open and were not
    // there before.
    QByteArray opened(sealed.size() - 16, '\xee');
    QVERIFY(opener.open(reinterpret_cast<uint8_t *>(opened.data()), counter, {u8(sealed), size_t(sealed.size())}));
    QCOMPARE(opened.left(plaintext.size()), plaintext);
    // The padding comes back as zeros and is not cut off: 52 bytes of text return as 64, the last
    // 12 of them zero.
    QCOMPARE(opened.mid(plaintext.size()), QByteArray(opened.size() - plaintext.size(), 0));
}

// The transport contexts build the AEAD from ChaCha20 and Poly1305 themselves and stream what
// exceeds their room; one context after another message, at every length that ends a block, a
// room or neither, must give exactly what OpenSSL's one-shot AEAD gives.
void TestWgEngineCrypto::transportContextMatchesOneShotAead()
{
    // Both contexts live through the whole loop, so each length also tests what the message before
    // it left behind.
    crypto::AeadContext sealer(kTransportKey);
    crypto::AeadContext opener(kTransportKey);
    QVERIFY(sealer.isValid() && opener.isValid());
    const size_t room = crypto::AeadContext::kRoomText;
    std::vector<size_t> lengths;
    // Every length up to 200 passes three ends of a 64-byte ChaCha20 block and every remainder of
    // a 16-byte Poly1305 block, including the empty message.
    for (size_t length = 0; length <= 200; ++length)
        lengths.push_back(length);
    // Around a full packet, the room's end and the last length whose tag is made in the room.
    for (size_t around : {size_t(1408), room - 32, room, 2 * room, size_t(65535 - 32)})
        for (size_t length = around - 20; length <= around + 20; ++length)
            lengths.push_back(length);
    // It is raised before each message, so the sixteenth uses 0x100000000 and the nonce's upper
    // half comes into play from there on.
    uint64_t counter = 0xfffffff0;  // the 32-bit block counter's wrap is not the nonce's
    for (size_t length : lengths) {
        // The first byte follows the length, so neighbouring lengths differ in content as well as
        // in size.
        const QByteArray plaintext = sequence(char(length), int(length));
        // Padded to whole blocks, and not padded at all (as where the path's MTU leaves no room):
        // the tag then ends on a part block.
        for (size_t padded : {transport::paddedLength(length), length}) {
            // If the length is already a multiple of 16 both passes have the same size, but still
            // different counters.
            ++counter;
            // The one-shot AEAD knows nothing of padding and gets the zeros as text, while the
            // context is given the bare plaintext and the padded length and must add them itself.
            const QByteArray paddedText = plaintext + QByteArray(int(padded - length), 0);
            QByteArray expected(int(padded + 16), 0);
            QVERIFY(crypto::aeadSeal(reinterpret_cast<uint8_t *>(expected.data()), kTransportKey, counter,
                                     {u8(paddedText), padded}, {}));
            QByteArray sealed(int(padded + 16), '\xee');
            QVERIFY(sealer.seal(reinterpret_cast<uint8_t *>(sealed.data()), counter, {u8(plaintext), length}, padded));
            // Reports the length and padding at fault, which a plain comparison inside these loops
            // would not show.
            if (sealed != expected)
                QFAIL(qPrintable(QString("sealed %1 bytes padded to %2 differently").arg(length).arg(padded)));
            QByteArray opened(int(padded), '\xee');
            QVERIFY(opener.open(reinterpret_cast<uint8_t *>(opened.data()), counter, {u8(sealed), size_t(sealed.size())}));
            if (opened != paddedText)
                QFAIL(qPrintable(QString("opened %1 bytes padded to %2 differently").arg(length).arg(padded)));
        }
    }
}

void TestWgEngineCrypto::transportOpenRefusesTampering_data()
{
    QTest::addColumn<int>("flippedByte");  // -1 for none
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<int>("length");

    // Has to equal sealedWith in the test itself; otherwise the rows that leave the counter alone
    // would be refused for the wrong reason.
    const quint64 counter = 0x4746454443424140;
    // 128 bytes of padded text and 16 of tag, 144 in all. Ciphertext therefore takes the indexes 0
    // to 127 and the tag 128 to 143.
    const int size = int(transport::paddedLength(size_t(kTransportText.size())) + 16);
    QTest::newRow("flipped first ciphertext byte") << 0 << counter << size;
    // Index 127, the last ciphertext byte, which covers a zero of the padding: the tag has to
    // protect the padding as well as the text.
    QTest::newRow("flipped padding byte") << size - 17 << counter << size;
    QTest::newRow("flipped first tag byte") << size - 16 << counter << size;
    QTest::newRow("flipped last tag byte") << size - 1 << counter << size;
    QTest::newRow("wrong counter") << -1 << counter + 1 << size;
    // Changes just the top bit of the 64-bit counter, so it is refused only if the whole counter
    // goes into the nonce.
    QTest::newRow("counter's high bits") << -1 << (counter ^ (quint64(1) << 63)) << size;
    // With a byte cut off, the last 16 bytes are no longer the tag but one ciphertext byte and 15
    // of the tag.
    QTest::newRow("last byte missing") << -1 << counter << size - 1;
    QTest::newRow("shorter than a tag") << -1 << counter << 15;
}

void TestWgEngineCrypto::transportOpenRefusesTampering()
{
    QFETCH(int, flippedByte);
    QFETCH(quint64, counter);
    QFETCH(int, length);

    const quint64 sealedWith = 0x4746454443424140;
    const QByteArray sealed = transportSealed(kTransportText, sealedWith);
    QVERIFY(!sealed.isEmpty());
    // Rows of full length keep the message whole here and differ only by the flipped byte or the
    // counter.
    QByteArray forged = sealed.left(length);
    if (flippedByte >= 0)
        forged[flippedByte] = char(forged[flippedByte] ^ 0x01);

    crypto::AeadContext opener(kTransportKey);
    // Zeroed and 16 bytes larger than the text, so the comparison after the refusal also notices a
    // write beyond the text's end.
    QByteArray opened(sealed.size(), 0);
    QVERIFY(!opener.open(reinterpret_cast<uint8_t *>(opened.data()), counter, {u8(forged), size_t(forged.size())}));
    QCOMPARE(opened, QByteArray(sealed.size(), 0));  // nothing unauthenticated leaves
    // A refused message leaves the context usable for the next one.
    QVERIFY(opener.open(reinterpret_cast<uint8_t *>(opened.data()), sealedWith, {u8(sealed), size_t(sealed.size())}));
    QCOMPARE(opened.left(kTransportText.size()), kTransportText);
}

void TestWgEngineCrypto::generatedKeysAreClampedAndRoundTripAsText()
{
    const X25519Key first = wgengine_generate_private_key();
    const X25519Key second = wgengine_generate_private_key();
    // Two keys in a row must differ, which catches a generator that returns a constant or leaves
    // the key unfilled.
    QVERIFY(std::memcmp(first.key, second.key, 32) != 0);
    // X25519 clamping clears the low three bits of the first byte, making the key a multiple of 8.
    // In the last byte it clears the top bit and sets the next, so masking with 0xc0 leaves 0x40.
    QCOMPARE(first.key[0] & 7, 0);
    QCOMPARE(first.key[31] & 0xc0, 0x40);

    // The public call and the internal derivation have to agree on the same private key.
    const X25519Key publicKey = wgengine_public_key(first);
    Key privateCopy(first.key);
    PublicKey expected;
    QVERIFY(crypto::derivePublicKey(privateCopy, expected));
    QCOMPARE(asBytes(publicKey.key, 32), asBytes(expected.data(), 32));

    // The text belongs to the caller until it is handed back to wgengine_free_key_text.
    char *text = wgengine_key_to_base64(publicKey);
    QVERIFY(text);
    // 32 bytes make 43 base64 digits and one padding sign, 44 characters.
    QCOMPARE(qstrlen(text), 44u);
    // Decoded by Qt first and by the engine's own decoder after it, so an encoder and decoder
    // sharing one mistake would not go unnoticed.
    QCOMPARE(QByteArray::fromBase64(text), asBytes(publicKey.key, 32));
    uint8_t decoded[32];
    QVERIFY(decodeKey(text, decoded));
    QCOMPARE(asBytes(decoded, 32), asBytes(publicKey.key, 32));
    wgengine_free_key_text(text);
    // Null is an accepted argument, so callers need no check of their own.
    wgengine_free_key_text(nullptr);
}

void TestWgEngineCrypto::keyTextIsStrict_data()
{
    QTest::addColumn<QByteArray>("text");
    // 32 bytes of 0x42 encode to 44 characters: the last two bytes give the digits Q, k and I,
    // then the padding sign.
    const QByteArray good = QByteArray(32, '\x42').toBase64();
    QVERIFY(good.size() == 44);
    QTest::newRow("too short") << good.left(43);
    QTest::newRow("too long") << good + "A";
    // 44 characters as required, but a digit in place of the padding sign makes them stand for 33
    // bytes.
    QTest::newRow("no padding") << good.left(43) + "A";
    // Replacing works in place, so each row changes a copy and good stays intact for the next.
    QTest::newRow("bad character") << QByteArray(good).replace(5, 1, "*");
    QTest::newRow("blank inside") << QByteArray(good).replace(5, 1, " ");
    QTest::newRow("non-canonical last digit") << QByteArray(good).replace(42, 1, good[42] == 'I' ? "J" : "I");
    // 33 bytes encode to exactly 44 digits without padding, so a check of the length alone would
    // let this one pass.
    QTest::newRow("33 bytes") << QByteArray(33, '\x42').toBase64().left(44);
    // constData of an empty QByteArray points to an empty text and is not null, which is why the
    // test tries a null pointer separately.
    QTest::newRow("empty") << QByteArray();
}

void TestWgEngineCrypto::keyTextIsStrict()
{
    QFETCH(QByteArray, text);
    uint8_t decoded[32];
    QVERIFY(!decodeKey(text.constData(), decoded));
    QVERIFY(!decodeKey(nullptr, decoded));
}

void TestWgEngineCrypto::tunnelRefusesUnusableKeys_data()
{
    QTest::addColumn<QByteArray>("ownPrivate");
    QTest::addColumn<QByteArray>("peerPublic");
    QTest::addColumn<QByteArray>("preshared");
    QTest::addColumn<bool>("accepted");

    const X25519Key own = wgengine_generate_private_key();
    const X25519Key peer = wgengine_public_key(wgengine_generate_private_key());
    const QByteArray ownText = asBytes(own.key, 32).toBase64();
    const QByteArray peerText = asBytes(peer.key, 32).toBase64();
    QTest::newRow("good") << ownText << peerText << QByteArray() << true;
    QTest::newRow("good with preshared key") << ownText << peerText << QByteArray(32, 'p').toBase64() << true;
    QTest::newRow("bad preshared key") << ownText << peerText << QByteArray("xyz") << false;
    QTest::newRow("bad private key text") << QByteArray("not a key") << peerText << QByteArray() << false;
    // 40 characters are well-formed base64 but hold only 30 bytes.
    QTest::newRow("bad public key text") << ownText << peerText.left(40) << QByteArray() << false;
    // Low-order points give an all-zero shared secret.
    QTest::newRow("all-zero public key") << ownText << QByteArray(32, 0).toBase64() << QByteArray() << false;
    // A clamped private key is a multiple of 8 and takes points of such small order to zero. These
    // rows are therefore refused whichever private key was generated above.
    QTest::newRow("public key of order 1") << ownText << hex("0100000000000000000000000000000000000000000000000000000000000000").toBase64() << QByteArray() << false;
    QTest::newRow("public key of order 8")
        << ownText << hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").toBase64() << QByteArray() << false;
    // Keys are little-endian, so the number 2^255 - 20 begins with the byte ec and ends with 7f.
    QTest::newRow("public key p-1") << ownText << hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").toBase64()
                                    << QByteArray() << false;
}

void TestWgEngineCrypto::tunnelRefusesUnusableKeys()
{
    QFETCH(QByteArray, ownPrivate);
    QFETCH(QByteArray, peerPublic);
    QFETCH(QByteArray, preshared);
    QFETCH(bool, accepted);
    // The table's null array is passed as a null pointer, meaning no preshared key. An unreadable
    // text such as "xyz" is passed on and has to be refused rather than taken as absent.
    WgEngineTunnel *tunnel = wgengine_tunnel_new(ownPrivate.constData(), peerPublic.constData(),
                                                 preshared.isNull() ? nullptr : preshared.constData(), 25, 7);
    QCOMPARE(tunnel != nullptr, accepted);
    // Runs for the refused rows too, where tunnel is null.
    wgengine_tunnel_free(tunnel);
}

// Supplies main with an application object that needs no display. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWgEngineCrypto)
#include "test_wgengine_crypto.moc"
