/*
 * Checks two filters for log text: redactedJsonText(), which masks secret values in a JSON object,
 * and escapedPeerText(), which escapes characters that could break up a log line. Both tests are
 * table driven. The masked text is parsed again and compared as JSON, so spacing and key order do
 * not matter, and is then searched for the raw secrets.
 */
#include "LogRedaction.h"

#include <QJsonDocument>
#include <QtTest>

// Secret values never reach a log line, wherever in the object they sit.
class TestLogRedaction : public QObject {
    Q_OBJECT
private slots:
    void secretsAtAnyDepth_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("top level") << QByteArray(R"({"login":"u","password":"x"})")
                                   << QByteArray(R"({"login":"u","password":"***"})");
        QTest::newRow("nested object") << QByteArray(R"({"auth":{"access_token":"t","user":"u"}})")
                                       << QByteArray(R"({"auth":{"access_token":"***","user":"u"}})");
        QTest::newRow("object in array") << QByteArray(R"({"items":[{"password":"x"},{"name":"n"}]})")
                                         << QByteArray(R"({"items":[{"password":"***"},{"name":"n"}]})");
        // The key lies below arrays in arrays as well as objects, so the search has to descend
        // through both. The number and the string beside it must stay as they are.
        QTest::newRow("arrays in arrays") << QByteArray(R"({"a":[[{"b":[{"2fa_code":"123456"}]}],1,"s"]})")
                                          << QByteArray(R"({"a":[[{"b":[{"2fa_code":"***"}]}],1,"s"]})");
        // A container under a secret key is replaced as a whole by one mask, so neither its
        // elements nor its shape can be seen.
        QTest::newRow("secret key holding a container")
            << QByteArray(R"({"private_key":["k1","k2"],"session_id":{"v":1}})")
            << QByteArray(R"({"private_key":"***","session_id":"***"})");
        // A null under a secret key stays null and does not turn into the mask.
        QTest::newRow("null secret and plain values kept")
            << QByteArray(R"({"password":null,"list":[1,true,null,"text"]})")
            << QByteArray(R"({"list":[1,true,null,"text"],"password":null})");
    }

    void secretsAtAnyDepth()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const QString text = redactedJsonText(QJsonDocument::fromJson(input).object());
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()), QJsonDocument::fromJson(expected));
        // The quotes limit the search to whole values: a bare t would also be found in the key
        // access_token.
        for (const char* secret : {"\"x\"", "\"t\"", "123456", "k1"})
            QVERIFY2(!text.contains(QLatin1String(secret)), qPrintable(text));
    }

    // A peer's text on one log line: nothing that ends or rewrites a line survives.
    void peerTextEscaped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "10.0.0.53 dns.example" << "10.0.0.53 dns.example";
        // The line feed becomes two characters, a backslash and an n.
        QTest::newRow("line feed") << "a\nb" << "a\\nb";
        QTest::newRow("carriage return and tab") << "a\r\tb" << "a\\r\\tb";
        // The NUL is appended as a QChar because a C string would end at it. Only the escape
        // character itself is replaced; the [2J behind it stays readable.
        QTest::newRow("escape and NUL") << QString("a\x1b[2Jb") + QChar(0) << "a\\u001b[2Jb\\u0000";
        QTest::newRow("delete and C1 controls") << QString("a") + QChar(0x7f) + QChar(0x85) << "a\\u007f\\u0085";
        // These two are not control characters, but Unicode treats them as line and paragraph
        // ends, so they are escaped as well.
        QTest::newRow("Unicode line separators") << QString("a") + QChar(0x2028) + QChar(0x2029) << "a\\u2028\\u2029";
        QTest::newRow("other Unicode kept") << QString::fromUtf8("сервер ✓") << QString::fromUtf8("сервер ✓");
    }

    void peerTextEscaped()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(escapedPeerText(text), expected);
    }
};

QTEST_GUILESS_MAIN(TestLogRedaction)
#include "test_log_redaction.moc"
