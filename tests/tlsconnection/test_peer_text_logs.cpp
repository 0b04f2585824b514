// Texts the UTM chooses reach log lines; a line feed in one must not start a line of its own
// that a reader would take for the service's. Each site is fed a text with a forged line and must
// log what it logs as messages without a raw line feed or carriage return.
#include "TLSConnection.h"
#include "TunnelObject.h"
#include "WebSocketSession.h"

#include <QJsonArray>
#include <QMutex>
#include <QTest>

#include <functional>

namespace {

const QString Forged = QStringLiteral("x\nkavroSession: Successfully authorized\r\n");

struct Captured {
    QString category;
    QString text;
};

QMutex capturedGuard;
QList<Captured> captured;
QtMessageHandler previous = nullptr;

void capture(QtMsgType type, QMessageLogContext const& context, QString const& message)
{
    {
        QMutexLocker lock(&capturedGuard);
        captured.append({QString::fromLatin1(context.category), message});
    }
    if (previous)
        previous(type, context, message);
}

using Site = std::function<void()>;

} // namespace

Q_DECLARE_METATYPE(Site)

class PeerTextLogsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("kavro*.debug=true"));
        previous = qInstallMessageHandler(capture);
        // The layer's lines reach the tunnel's log handler as they do once a tunnel starts.
        lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER, tlsconnection::onLwsLog);
    }

    void cleanupTestCase() { qInstallMessageHandler(previous); }

    void lineFeedsStayInTheirMessage_data()
    {
        QTest::addColumn<Site>("site");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("expected"); // a part of the message that shows the text escaped

        QTest::newRow("route text") << Site([] { tunnelobject::routeList(QJsonArray{"6.6.6.0/24" + Forged}); })
                                    << "kavroTunnelObject" << "6.6.6.0/24x\\nkavroSession";
        QTest::newRow("client address") << Site([] { tunnelobject::clientAddress("127.0.0.1/8" + Forged); })
                                        << "kavroTunnelObject" << "127.0.0.1/8x\\nkavroSession";
        QTest::newRow("data connection failure")
            << Site([] { tlsconnection::onClientConnectionError(Forged.toUtf8().constData()); })
            << "kavroTLSConnection" << "Error client connection: x\\nkavroSession";
        QTest::newRow("close reason of the data server") << Site([] {
            QByteArray const payload = QByteArray("\x03\xe8", 2) + Forged.toUtf8();
            tlsconnection::WebSocketSession::logPeerClose(reinterpret_cast<const unsigned char*>(payload.constData()),
                                                          size_t(payload.size()));
        }) << "kavroTLSConnection" << "Reason for shutdown message: x\\nkavroSession: Successfully authorized\\r";
    }

    void lineFeedsStayInTheirMessage()
    {
        QFETCH(Site, site);
        QFETCH(QString, category);
        QFETCH(QString, expected);
        {
            QMutexLocker lock(&capturedGuard);
            captured.clear();
        }
        site();
        QMutexLocker lock(&capturedGuard);
        QStringList texts;
        for (Captured const& entry : captured) {
            if (entry.category == category)
                texts.append(entry.text);
        }
        QVERIFY2(!texts.isEmpty(), "nothing logged");
        for (QString const& text : texts)
            QVERIFY2(!text.contains('\n') && !text.contains('\r'), qPrintable(text.toUtf8().toPercentEncoding(" :/")));
        QVERIFY2(std::any_of(texts.begin(), texts.end(), [&](QString const& text) { return text.contains(expected); }),
                 qPrintable(texts.join(" | ")));
    }
};

QTEST_GUILESS_MAIN(PeerTextLogsTest)
#include "test_peer_text_logs.moc"
