// Known-answer tests of the engine's primitives and its key texts.
#include "crypto.h"
#include "key_text.h"
#include "wgengine.h"

#include <QByteArray>
#include <QTest>

using namespace wgengine;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
const uint8_t *u8(const QByteArray &a) { return reinterpret_cast<const uint8_t *>(a.constData()); }
QByteArray asBytes(const uint8_t *data, size_t size) { return QByteArray(reinterpret_cast<const char *>(data), int(size)); }

Key keyFrom(const QByteArray &bytes) { return Key(u8(bytes)); }
PublicKey publicFrom(const QByteArray &bytes)
{
    PublicKey key;
    std::memcpy(key.data(), bytes.constData(), key.size());
    return key;
}

QByteArray sequence(int from, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(char(from + i));
    return out;
}

}  // namespace

class TestWgEngineCrypto : public QObject {
    Q_OBJECT

private slots:
    void blake2sHashAndKeyedMac();
    void hmacAndKdf();
    void x25519MatchesKnownAnswer();
    void hchacha20MatchesKnownAnswer();
    void xchacha20Poly1305MatchesKnownAnswer();
    void xchacha20Poly1305RefusesTampering();
    void generatedKeysAreClampedAndRoundTripAsText();
    void keyTextIsStrict_data();
    void keyTextIsStrict();
    void tunnelRefusesUnusableKeys_data();
    void tunnelRefusesUnusableKeys();
};

void TestWgEngineCrypto::blake2sHashAndKeyedMac()
{
    uint8_t digest[32];
    QVERIFY(crypto::hash(digest, {crypto::bytes("a", 1), crypto::bytes("bc", 2)}));
    QCOMPARE(asBytes(digest, 32), hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));

    // Keyed BLAKE2s with a 16-byte output: the output length is part of the parameter block, so
    // it is not a prefix of the 32-byte MAC.
    const QByteArray key = sequence(0, 32);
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

    Key t1, t2, t3;
    QVERIFY(crypto::kdf(keyFrom(key), crypto::bytes("input key material", 18), &t1, &t2, &t3));
    QCOMPARE(asBytes(t1.data(), 32), hex("93e2a65883e34ac95485f5d0aa4b09163a4e944dab8cf9406d3a138e362851c6"));
    QCOMPARE(asBytes(t2.data(), 32), hex("dd6fae42afdb2a41170f44dc5b885ec4cfd17c8dd324d38b390c548630dd0a83"));
    QCOMPARE(asBytes(t3.data(), 32), hex("4125e0adfa9b7e736615e99dde6f3f0b64b949d8b480e82cab2e685dc286e45d"));
}

void TestWgEngineCrypto::x25519MatchesKnownAnswer()
{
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
    const QByteArray nonce = hex("000000090000004a0000000031415927");
    uint8_t out[32];
    QVERIFY(crypto::hchacha20(out, u8(key), u8(nonce)));
    QCOMPARE(asBytes(out, 32), hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

namespace {
const QByteArray kXPlaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                               "the future, sunscreen would be it.";
const QByteArray kXAad = QByteArray::fromHex("50515253c0c1c2c3c4c5c6c7");
const QByteArray kXKey = sequence(0x80, 32);
const QByteArray kXNonce = sequence(0x40, 24);
const QByteArray kXSealed = QByteArray::fromHex(
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
    "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
    "21f9664c97637da9768812f615c68b13b52e"
    "c0875924c1c7987947deafd8780acf49");
}  // namespace

void TestWgEngineCrypto::xchacha20Poly1305MatchesKnownAnswer()
{
    QByteArray sealed(kXPlaintext.size() + 16, 0);
    QVERIFY(crypto::xaeadSeal(reinterpret_cast<uint8_t *>(sealed.data()), u8(kXKey), u8(kXNonce),
                              {u8(kXPlaintext), size_t(kXPlaintext.size())}, {u8(kXAad), size_t(kXAad.size())}));
    QCOMPARE(sealed.toHex(), kXSealed.toHex());

    QByteArray opened(kXPlaintext.size(), 0);
    QVERIFY(crypto::xaeadOpen(reinterpret_cast<uint8_t *>(opened.data()), u8(kXKey), u8(kXNonce),
                              {u8(kXSealed), size_t(kXSealed.size())}, {u8(kXAad), size_t(kXAad.size())}));
    QCOMPARE(opened, kXPlaintext);
}

void TestWgEngineCrypto::xchacha20Poly1305RefusesTampering()
{
    QByteArray opened(kXPlaintext.size(), 0);
    auto opens = [&](QByteArray sealed, QByteArray aad, QByteArray nonce) {
        return crypto::xaeadOpen(reinterpret_cast<uint8_t *>(opened.data()), u8(kXKey), u8(nonce),
                                 {u8(sealed), size_t(sealed.size())}, {u8(aad), size_t(aad.size())});
    };
    QByteArray flipped = kXSealed;
    flipped[3] = char(flipped[3] ^ 1);
    QByteArray badTag = kXSealed;
    badTag[badTag.size() - 1] = char(badTag[badTag.size() - 1] ^ 0x80);
    QByteArray otherNonce = kXNonce;
    otherNonce[20] = char(otherNonce[20] ^ 1);  // in the part that bypasses HChaCha20
    QVERIFY(!opens(flipped, kXAad, kXNonce));
    QVERIFY(!opens(badTag, kXAad, kXNonce));
    QVERIFY(!opens(kXSealed, kXAad.left(11), kXNonce));
    QVERIFY(!opens(kXSealed, kXAad, otherNonce));
    QVERIFY(!opens(kXSealed.left(15), kXAad, kXNonce));
}

void TestWgEngineCrypto::generatedKeysAreClampedAndRoundTripAsText()
{
    const X25519Key first = wgengine_generate_private_key();
    const X25519Key second = wgengine_generate_private_key();
    QVERIFY(std::memcmp(first.key, second.key, 32) != 0);
    QCOMPARE(first.key[0] & 7, 0);
    QCOMPARE(first.key[31] & 0xc0, 0x40);

    const X25519Key publicKey = wgengine_public_key(first);
    Key privateCopy(first.key);
    PublicKey expected;
    QVERIFY(crypto::derivePublicKey(privateCopy, expected));
    QCOMPARE(asBytes(publicKey.key, 32), asBytes(expected.data(), 32));

    char *text = wgengine_key_to_base64(publicKey);
    QVERIFY(text);
    QCOMPARE(qstrlen(text), 44u);
    QCOMPARE(QByteArray::fromBase64(text), asBytes(publicKey.key, 32));
    uint8_t decoded[32];
    QVERIFY(decodeKey(text, decoded));
    QCOMPARE(asBytes(decoded, 32), asBytes(publicKey.key, 32));
    wgengine_free_key_text(text);
    wgengine_free_key_text(nullptr);
}

void TestWgEngineCrypto::keyTextIsStrict_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray good = QByteArray(32, '\x42').toBase64();
    QVERIFY(good.size() == 44);
    QTest::newRow("too short") << good.left(43);
    QTest::newRow("too long") << good + "A";
    QTest::newRow("no padding") << good.left(43) + "A";
    QTest::newRow("bad character") << QByteArray(good).replace(5, 1, "*");
    QTest::newRow("blank inside") << QByteArray(good).replace(5, 1, " ");
    QTest::newRow("non-canonical last digit") << QByteArray(good).replace(42, 1, good[42] == 'I' ? "J" : "I");
    QTest::newRow("33 bytes") << QByteArray(33, '\x42').toBase64().left(44);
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
    QTest::newRow("bad public key text") << ownText << peerText.left(40) << QByteArray() << false;
    // Low-order points give an all-zero shared secret.
    QTest::newRow("all-zero public key") << ownText << QByteArray(32, 0).toBase64() << QByteArray() << false;
    QTest::newRow("public key of order 1") << ownText << hex("0100000000000000000000000000000000000000000000000000000000000000").toBase64() << QByteArray() << false;
    QTest::newRow("public key of order 8")
        << ownText << hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").toBase64() << QByteArray() << false;
    QTest::newRow("public key p-1") << ownText << hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").toBase64()
                                    << QByteArray() << false;
}

void TestWgEngineCrypto::tunnelRefusesUnusableKeys()
{
    QFETCH(QByteArray, ownPrivate);
    QFETCH(QByteArray, peerPublic);
    QFETCH(QByteArray, preshared);
    QFETCH(bool, accepted);
    WgEngineTunnel *tunnel = wgengine_tunnel_new(ownPrivate.constData(), peerPublic.constData(),
                                                 preshared.isNull() ? nullptr : preshared.constData(), 25, 7);
    QCOMPARE(tunnel != nullptr, accepted);
    wgengine_tunnel_free(tunnel);
}

QTEST_GUILESS_MAIN(TestWgEngineCrypto)
#include "test_wgengine_crypto.moc"
