/*
 * Checks which logging categories print debug messages under a TKavroLogger and what a finished
 * line looks like. For each test a capturing handler takes the place of Qt's own and stores the
 * formatted lines in captured. That list, the installed handler and Qt's category rules belong to
 * the whole process, so init() and cleanup() reset the first two and the tests set the debug state
 * they need.
 */
#include "TBaseLogger.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

namespace {

QStringList captured;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // message holds only the bare text; qFormatLogMessage() applies the pattern in force, which
    // messagesFollowThePattern() checks.
    captured << qFormatLogMessage(type, context, message);
}

} // namespace

class TestLogger : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        captured.clear();
        previous = qInstallMessageHandler(captureHandler);
    }
    void cleanup() { qInstallMessageHandler(previous); }

    void debugPrintsOnlyForKavroCategoriesWhenEnabled_data()
    {
        QTest::addColumn<bool>("debugFlag");
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("debugEnabled");
        QTest::newRow("kavro, debug on") << true << "kavroRoutes" << true;
        QTest::newRow("kavro, debug off") << false << "kavroRoutes" << false;
        // From this row on the flag is set but debug stays off, since the names do not begin with
        // kavro.
        QTest::newRow("SrvResolver_Helper, debug on") << true << "SrvResolver_Helper" << false;
        QTest::newRow("Ztna_, debug on") << true << "Ztna_OsHandler" << false;
        QTest::newRow("appSettings, debug on") << true << "appSettings" << false;
        QTest::newRow("qt's own, debug on") << true << "qt.network.ssl" << false;
        QTest::newRow("default, debug on") << true << "default" << false;
    }
    void debugPrintsOnlyForKavroCategoriesWhenEnabled()
    {
        QFETCH(bool, debugFlag);
        QFETCH(QString, category);
        QFETCH(bool, debugEnabled);
        TKavroLogger logger(debugFlag);
        // QLoggingCategory keeps the pointer it is given and makes no copy, so name has to outlive
        // logCategory.
        const QByteArray name = category.toLatin1();
        // The category starts with debug enabled, so a disabled result can come only from the
        // logging rules.
        QLoggingCategory logCategory(name.constData(), QtDebugMsg);
        QCOMPARE(logCategory.isDebugEnabled(), debugEnabled);
        QVERIFY(logCategory.isInfoEnabled());
        QVERIFY(logCategory.isWarningEnabled());
        QVERIFY(logCategory.isCriticalEnabled());
    }

    void lastSetDebugWinsAndOutlivesTheLogger()
    {
        // Created before the logger, so the test also shows that a change of the rules reaches
        // categories that already exist.
        QLoggingCategory category("kavroTest", QtDebugMsg);
        {
            TKavroLogger logger(false);
            logger.setDebug(true);
            QVERIFY(category.isDebugEnabled());
            logger.setDebug(false);
            QVERIFY(!category.isDebugEnabled());
            logger.setDebug(true);
        }
        // The logger is gone by now, and its last call, setDebug(true), must still be in effect.
        QVERIFY(category.isDebugEnabled());
    }

    void messagesFollowThePattern()
    {
        TKavroLogger logger(true);
        QLoggingCategory category("kavroPatternTest", QtDebugMsg);
        qCDebug(category) << "hello";
        qCWarning(category) << "careful";
        QCOMPARE(captured.size(), 2);
        // The time changes from run to run, so only its digits and separators are matched. Group 1
        // is the level and group 2 the text after the category name.
        const QRegularExpression pattern(
            QStringLiteral("^(debug|warning) \\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d\\d\\.\\d\\d\\.\\d{4}\\] kavroPatternTest: (.*)$"));
        const auto first = pattern.match(captured[0]);
        QVERIFY2(first.hasMatch(), qPrintable(captured[0]));
        QCOMPARE(first.captured(1), QStringLiteral("debug"));
        QCOMPARE(first.captured(2), QStringLiteral("hello"));
        const auto second = pattern.match(captured[1]);
        QVERIFY2(second.hasMatch(), qPrintable(captured[1]));
        QCOMPARE(second.captured(1), QStringLiteral("warning"));
    }

private:
    // The handler that was in force before init(), put back by cleanup() so that a test leaves
    // none of its own behind.
    QtMessageHandler previous = nullptr;
};

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
