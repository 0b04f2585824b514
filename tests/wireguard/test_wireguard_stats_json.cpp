/*
 * Checks the conversion of tunnel statistics to a JSON object and back. Records built by one
 * helper go through the writer, in one test through real JSON text as well, and the reader fills a
 * target that already holds known values. Those starting values show whether the reader wrote a
 * field or left it alone.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cstring>

#include "WireguardStatsJson.h"

Q_DECLARE_METATYPE(WireguardStats)

namespace {
WireguardStats makeStats(qint64 handshake, quint64 tx, quint64 rx, float loss, qint32 rtt)
{
    WireguardStats stats;
    // Clears the whole record first, so anything not assigned below is zero rather than
    // indeterminate.
    std::memset(&stats, 0, sizeof stats);
    stats.time_since_last_handshake = handshake;
    stats.tx_bytes = tx;
    stats.rx_bytes = rx;
    stats.estimated_loss = loss;
    stats.estimated_rtt = rtt;
    return stats;
}

// Compares field by field, since padding bytes may differ. Exact float equality works because the
// losses used here, such as 0.25 and 0.75, are exact in binary.
bool sameStats(WireguardStats const& a, WireguardStats const& b)
{
    return a.time_since_last_handshake == b.time_since_last_handshake && a.tx_bytes == b.tx_bytes &&
        a.rx_bytes == b.rx_bytes && a.estimated_loss == b.estimated_loss && a.estimated_rtt == b.estimated_rtt;
}
} // namespace

class WireguardStatsJsonTest : public QObject {
    Q_OBJECT
private slots:
    void roundTripsThroughCompactJsonText_data()
    {
        QTest::addColumn<WireguardStats>("stats");
        QTest::newRow("before first handshake") << makeStats(-1, 0, 0, 0.0f, -1);
        QTest::newRow("loss and unknown rtt") << makeStats(12, 1500, 3000, 0.25f, -1);
        // 2^52 is still exact in a double, which holds every integer up to 2^53; the added 7 shows
        // whether low bits of a large counter get lost.
        QTest::newRow("large counters") << makeStats(179, quint64(1) << 52, (quint64(1) << 40) + 7, 1.0f, 250);
    }
    void roundTripsThroughCompactJsonText()
    {
        QFETCH(WireguardStats, stats);
        // The object travels to the client as JSON text, so the round trip goes through it.
        QByteArray const text = QJsonDocument(wireguard::statsToJsonObject(stats)).toJson(QJsonDocument::Compact);
        QJsonObject const object = QJsonDocument::fromJson(text).object();

        // Each starting value differs from that field in every row, so a field the reader skips
        // makes the comparison fail.
        WireguardStats back = makeStats(99, 99, 99, 0.5f, 99);
        QVERIFY(wireguard::jsonObjectToStats(object, back));
        QVERIFY2(sameStats(back, stats), text.constData());
    }

    void writesTheFiveKeysAsNumbers()
    {
        QJsonObject const object = wireguard::statsToJsonObject(makeStats(-1, 10, 20, 0.25f, -1));
        // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in the
        // record's order.
        QCOMPARE(object.keys(), QStringList({"estimated_loss", "estimated_rtt", "rx_bytes", "time_since_last_handshake", "tx_bytes"}));
        // toInteger() returns 0 for a value that is not a number, so -1 also proves it was not
        // written as text.
        QCOMPARE(object.value("time_since_last_handshake").toInteger(), -1);
        QCOMPARE(object.value("estimated_loss").toDouble(), 0.25);
        QCOMPARE(object.value("estimated_rtt").toInteger(), -1);
    }

    void refusesIncompleteObjectsWithoutTouchingTheRecord_data()
    {
        QTest::addColumn<QString>("missingKey");
        // The null string stands for no single key: the test then uses an object without any.
        QTest::newRow("empty object") << QString();
        for (char const* key : {"time_since_last_handshake", "tx_bytes", "rx_bytes", "estimated_loss", "estimated_rtt"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void refusesIncompleteObjectsWithoutTouchingTheRecord()
    {
        QFETCH(QString, missingKey);
        QJsonObject object = wireguard::statsToJsonObject(makeStats(5, 6, 7, 0.5f, 8));
        if (missingKey.isEmpty())
            object = QJsonObject();
        else
            object.remove(missingKey);

        // Differs from the source record in every field, so even a partial write before the
        // refusal is noticed.
        WireguardStats const original = makeStats(1, 2, 3, 0.75f, 4);
        WireguardStats target = original;
        QVERIFY(!wireguard::jsonObjectToStats(object, target));
        QVERIFY(sameStats(target, original));
    }

    void readsNonIntegralCountersAsZero()
    {
        QJsonObject object = wireguard::statsToJsonObject(makeStats(5, 6, 7, 0.5f, 8));
        // The key is present, so the object is accepted; 1.5 has no integer value and the text
        // "12" is not converted, so both read as 0.
        object.insert("tx_bytes", 1.5);
        object.insert("estimated_rtt", "12");
        WireguardStats target = makeStats(0, 0, 0, 0.0f, 0);
        QVERIFY(wireguard::jsonObjectToStats(object, target));
        QCOMPARE(target.tx_bytes, quint64(0));
        QCOMPARE(target.estimated_rtt, 0);
        QCOMPARE(target.rx_bytes, quint64(7));
    }
};

QTEST_GUILESS_MAIN(WireguardStatsJsonTest)
#include "test_wireguard_stats_json.moc"
