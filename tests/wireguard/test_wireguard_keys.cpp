/*
 * Checks the text form of X25519 keys and which private keys a manager accepts. Raw byte arrays
 * become keys through one helper, and the results are compared as base64 text or decoded again to
 * count their bytes. Managers are only constructed here and asked for their public key; no session
 * is configured.
 */
#include <QTest>

#include <cstring>
#include <stdexcept>

#include "WireguardManager.h"
#include "X25519KeyText.h"

Q_DECLARE_METATYPE(X25519Key)

namespace {
// Copies a fixed number of bytes without looking at the array's length, so a shorter array would
// be read past its end; callers here pass 32 bytes.
X25519Key keyOf(QByteArray const& bytes)
{
    X25519Key key;
    std::memcpy(key.key, bytes.constData(), sizeof key.key);
    return key;
}
} // namespace

class WireguardKeysTest : public QObject {
    Q_OBJECT
private slots:
    void rendersKeysAsStandardBase64_data()
    {
        QTest::addColumn<X25519Key>("key");
        QTest::addColumn<QString>("text");
        QByteArray counting(32, 0);
        for (int i = 0; i < counting.size(); ++i)
            counting[i] = char(i);
        QTest::newRow("zero") << keyOf(QByteArray(32, 0)) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
        QTest::newRow("counting") << keyOf(counting) << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
        // 0xfb repeated gives the 6-bit groups 62, 63, 47, 59, hence "+/v7"; the URL-safe alphabet
        // would give "-_v7" and fail.
        QTest::newRow("plus and slash") << keyOf(QByteArray(32, char(0xfb))) << "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
    }
    void rendersKeysAsStandardBase64()
    {
        QFETCH(X25519Key, key);
        QFETCH(QString, text);
        QCOMPARE(wireguard::x25519keyToString(key), text);
    }

    void eachManagerHoldsAFreshKeyPair()
    {
        wireguard::WireguardManager const first;
        wireguard::WireguardManager const second;
        QString const firstKey = wireguard::x25519keyToString(first.getPublicKey());
        QCOMPARE(QByteArray::fromBase64(firstKey.toLatin1()).size(), 32);
        QVERIFY(firstKey != wireguard::x25519keyToString(second.getPublicKey()));
        QVERIFY(firstKey != wireguard::x25519keyToString(keyOf(QByteArray(32, 0))));
    }

    // A failed random generator leaves an all-zero private key: no tunnel may be built on it.
    void allZeroPrivateKeyIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, wireguard::WireguardManager(keyOf(QByteArray(32, 0))));
        QByteArray oneBit(32, 0);
        // One set bit makes the key non-zero. It is the bit that X25519 clamping sets, so clamping
        // leaves this key unchanged.
        oneBit[31] = char(0x40);
        wireguard::WireguardManager const given(keyOf(oneBit));
        QCOMPARE(QByteArray::fromBase64(wireguard::x25519keyToString(given.getPublicKey()).toLatin1()).size(), 32);
    }
};

QTEST_GUILESS_MAIN(WireguardKeysTest)
#include "test_wireguard_keys.moc"
