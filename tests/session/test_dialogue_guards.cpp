// What the dialogue accepts from the UTM as an update location, and what it lets into the log.
#include "LogRedaction.h"
#include "UpdateLocation.h"

#include <QJsonArray>
#include <QTest>

// Exercises two plain functions without a service or a UTM. QTest runs `updateLocation` once for
// each row of its `_data` slot, and the column names there must match the QFETCH names.
class TestDialogueGuards : public QObject {
    Q_OBJECT
private slots:
    void updateLocation_data();
    void updateLocation();
    void secretsAreRedacted();
};

void TestDialogueGuards::updateLocation_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain path") << "/download/agent_20.1.700.deb" << true;
    // An escaped blank passes, while the raw one in the "blank" row is refused.
    QTest::newRow("encoded blank") << "/download/agent%20new.deb" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("relative") << "download/agent.deb" << false;
    QTest::newRow("absolute URL") << "https://other.test/agent.deb" << false;
    // It starts with a slash like a plain path, yet resolving it as a URL reference would take
    // `other.test` as the host. The next row is its variant for parsers that read a backslash as a
    // slash.
    QTest::newRow("network path") << "//other.test/agent.deb" << false;
    QTest::newRow("backslash authority") << "/\\other.test/agent.deb" << false;
    QTest::newRow("parent segment") << "/a/../../agent.deb" << false;
    // `%2e` decodes to a dot, so this is `/a/../agent.deb` and a search for literal dots would
    // miss it.
    QTest::newRow("encoded parent segment") << "/a/%2e%2e/agent.deb" << false;
    QTest::newRow("query") << "/agent.deb?x=1" << false;
    QTest::newRow("blank") << "/agent new.deb" << false;
    // Written unescaped into an HTTP request, the line feed would end the line and turn `Host: x`
    // into a header.
    QTest::newRow("line feed") << "/agent.deb\nHost: x" << false;
}

void TestDialogueGuards::updateLocation()
{
    QFETCH(QString, route);
    QFETCH(bool, accepted);
    QCOMPARE(isSameHostUpdatePath(route), accepted);
}

void TestDialogueGuards::secretsAreRedacted()
{
    // Secrets sit both at the top level and inside an object, so redaction has to descend. The
    // null token and the ordinary fields show what must survive.
    const QJsonObject message{{"type", "sso"},
                              {"status", "in_progress"},
                              {"session_token", "SESSION-SECRET"},
                              {"access_token", "ACCESS-SECRET"},
                              {"token", QJsonValue::Null},
                              {"nested", QJsonObject{{"password", "PW-SECRET"}, {"2fa_code", "123456"}}},
                              {"message", "visible"}};
    const QString text = redactedJsonText(message);
    for (const char* secret : {"SESSION-SECRET", "ACCESS-SECRET", "PW-SECRET", "123456"})
        QVERIFY2(!text.contains(QLatin1String(secret)), secret);
    QVERIFY(text.contains("visible"));
    QVERIFY(text.contains("in_progress"));
    // A null token stays readable as null. The blank after the colon is that of Qt's indented
    // JSON; compact output would fail here.
    QVERIFY(text.contains("\"token\": null"));
}

QTEST_GUILESS_MAIN(TestDialogueGuards)
#include "test_dialogue_guards.moc"
