/*
 * Checks the URL that ServiceHelper::getUtmUrl builds from a host, a URL type and a port choice.
 * Qt Test runs getUtmUrl() once for each row of getUtmUrl_data(), while an empty host is checked
 * apart from the table.
 */
#include "ServiceHelper.h"

#include <QtTest>

class TestUtmUrl : public QObject {
    Q_OBJECT
private slots:
    void getUtmUrl_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("alternativePort");
        QTest::addColumn<QString>("url");
        // The type column holds an enumerator's number: 0 must stand for https and 1 for wss,
        // because getUtmUrl() casts it back to UrlType.
        QTest::newRow("https") << "utm.example.com" << 0 << false << "https://utm.example.com:443/connect";
        QTest::newRow("wss") << "utm.example.com" << 1 << false << "wss://utm.example.com:443/connect";
        QTest::newRow("https, alternative port") << "utm.example.com" << 0 << true << "https://utm.example.com:14765/connect";
        QTest::newRow("wss, alternative port") << "utm.example.com" << 1 << true << "wss://utm.example.com:14765/connect";
        QTest::newRow("IPv4") << "192.0.2.1" << 0 << false << "https://192.0.2.1:443/connect";
        // A bare IPv6 address has to come back in brackets, or its colons could not be told from
        // the one before the port.
        QTest::newRow("IPv6") << "2001:db8::1" << 1 << false << "wss://[2001:db8::1]:443/connect";
    }
    void getUtmUrl()
    {
        QFETCH(QString, host);
        QFETCH(int, type);
        QFETCH(bool, alternativePort);
        QFETCH(QString, url);
        const QUrl built = ServiceHelper::getUtmUrl(host, ServiceHelper::UrlType(type), alternativePort);
        QCOMPARE(built.toString(), url);
        QVERIFY(built.isValid());
        QCOMPARE(built.port(), alternativePort ? 14765 : 443);
    }

    void emptyHostGivesEmptyUrl()
    {
        QVERIFY(ServiceHelper::getUtmUrl(QString(), ServiceHelper::UrlType::WebSocket, false).isEmpty());
        QVERIFY(ServiceHelper::getUtmUrl(QString(), ServiceHelper::UrlType::Https, true).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUtmUrl)
#include "test_utm_url.moc"
