/*
 * Drives the tray object directly, without a service or a main window, and checks what a user
 * would see or set off. Most checks feed onUpdateState() a state and read back the menu entries by
 * place, the tooltip and the picture, while signal spies catch what triggered entries raise.
 * Balloon titles are read from the debug log, and the display time comes from a static function.
 * Each slot that needs a tray builds its own, so no state carries over; only the installed
 * translator is shared through the application and has to be removed again.
 */
#include "AgentTray.h"
#include "AgentTranslator.h"
#include "LogCapture.h"

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <memory>

// The tray's look follows the last state alone; its entries raise the window's signals.
class TestAgentTray : public QObject {
    Q_OBJECT

private:
    // Icons have no useful equality, so both sides are rendered at 32 by 32 and compared as
    // pixels. Use the same size in both helpers, or equal icons would differ.
    static QImage picture(const QString& resource) { return QIcon(resource).pixmap(32, 32).toImage(); }
    static QImage shownPicture(AgentTray& tray) { return tray.icon().icon().pixmap(32, 32).toImage(); }
    // The menu's entries by place: 0 the state line, 2 the unauthorize entry, 3 "Show", 4 "Quit".
    static QAction& entry(const AgentTray& tray, int place) { return *tray.icon().contextMenu()->actions().at(place); }

private slots:
    // Nothing has called onUpdateState() yet: this is the look between construction and the first
    // state.
    void lookAtStart()
    {
        AgentTray tray;
        QCOMPARE(entry(tray, 0).text(), QStringLiteral("Inactive state"));
        QVERIFY(!entry(tray, 0).isEnabled());
        QVERIFY(!entry(tray, 2).isVisible());
        QVERIFY(!entry(tray, 2).isEnabled());
        QCOMPARE(entry(tray, 2).text(), QStringLiteral("Unauthorize"));
        QCOMPARE(tray.icon().toolTip(), QStringLiteral("Kavro Client"));
        QVERIFY(tray.icon().isVisible());
        QVERIFY(tray.icon().contextMenu());
        QCOMPARE(shownPicture(tray), picture(QStringLiteral(":/images/kavro_disconnect")));

        const QList<QAction*> entries = tray.icon().contextMenu()->actions();
        // The other checks address entries by place, so an entry added or moved has to fail here
        // first.
        QCOMPARE(entries.size(), 5);
        QVERIFY(entries.at(1)->isSeparator());
        QCOMPARE(entries.at(3)->text(), QStringLiteral("Show"));
        QCOMPARE(entries.at(4)->text(), QStringLiteral("Quit"));
    }

    void followsState_data()
    {
        // The state is a plain number so that the rows pin the numeric values as well as the
        // looks; followsState() casts it to States.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("statusLine");
        QTest::addColumn<QString>("entryText"); // empty: the entry is hidden
        QTest::addColumn<QString>("resource");

        const QString authorized = QStringLiteral(":/images/kavro");
        const QString busy = QStringLiteral(":/images/kavro_process");
        const QString off = QStringLiteral(":/images/kavro_disconnect");
        QTest::newRow("unauthorized") << 0 << "Unauthorized" << "" << off;
        QTest::newRow("error") << 1 << "Unauthorized" << "" << off;
        QTest::newRow("authorized") << 2 << "Authorized" << "Unauthorize" << authorized;
        QTest::newRow("processing") << 3 << "Authorization is in progress..." << "Cancel" << busy;
        QTest::newRow("2fa") << 4 << "2FA checking" << "Cancel" << busy;
        QTest::newRow("not connected") << 5 << "Connecting to the Service..." << "" << off;
        QTest::newRow("connecting") << 6 << "Connecting to the Service..." << "" << off;
        // State 7 looks just like 0 and 1: the "off" picture, "Unauthorized", and no entry to
        // click.
        QTest::newRow("connected") << 7 << "Unauthorized" << "" << off;
    }

    void followsState()
    {
        QFETCH(int, state);
        QFETCH(QString, statusLine);
        QFETCH(QString, entryText);
        QFETCH(QString, resource);

        AgentTray tray;
        // The text passed along must leave no trace: the status line is compared with the fixed
        // words of the state, never with "text".
        tray.onUpdateState(States(state), QStringLiteral("text"));
        QCOMPARE(entry(tray, 0).text(), statusLine);
        QVERIFY(!entry(tray, 0).isEnabled());
        QCOMPARE(entry(tray, 2).isVisible(), !entryText.isEmpty());
        QCOMPARE(entry(tray, 2).isEnabled(), !entryText.isEmpty());
        if (!entryText.isEmpty())
            QCOMPARE(entry(tray, 2).text(), entryText);
        QCOMPARE(shownPicture(tray), picture(resource));
        QCOMPARE(tray.icon().toolTip(), QStringLiteral("Kavro Client"));
    }

    // Hiding the entry leaves its last text in place; the next state that shows it sets the text
    // anew, here from "Unauthorize" to "Cancel".
    void entryKeepsItsTextWhileHidden()
    {
        AgentTray tray;
        tray.onUpdateState(States::Authorized, QString());
        tray.onUpdateState(States::Unauthorized, QString());
        QVERIFY(!entry(tray, 2).isVisible());
        QCOMPARE(entry(tray, 2).text(), QStringLiteral("Unauthorize"));
        tray.onUpdateState(States::Processing, QString());
        QVERIFY(entry(tray, 2).isVisible());
        QCOMPARE(entry(tray, 2).text(), QStringLiteral("Cancel"));
    }

    void unknownStateChangesNothing()
    {
        // The known states end at 7, so 8 is the first number beyond them. Starting from
        // Processing matters: a fall back to the start look would change the line, the entry's
        // text and the picture.
        AgentTray tray;
        tray.onUpdateState(States::Processing, QString());
        tray.onUpdateState(States(8), QStringLiteral("bad"));
        tray.onUpdateState(States(255), QStringLiteral("bad"));
        QCOMPARE(entry(tray, 0).text(), QStringLiteral("Authorization is in progress..."));
        QCOMPARE(entry(tray, 2).text(), QStringLiteral("Cancel"));
        QVERIFY(entry(tray, 2).isVisible());
        QCOMPARE(shownPicture(tray), picture(QStringLiteral(":/images/kavro_process")));
    }

    void entriesRaiseSignals()
    {
        AgentTray tray;
        QSignalSpy show(&tray, &AgentTray::showRequest);
        QSignalSpy unauthorize(&tray, &AgentTray::unauthorize);
        QSignalSpy quit(&tray, &AgentTray::quitApplication);
        QSignalSpy visibility(&tray, &AgentTray::changeVisibility);

        // QAction::trigger() does nothing on a disabled action, and the entry at place 2 starts
        // out disabled, so a state that enables it has to come first.
        tray.onUpdateState(States::Processing, QString());
        entry(tray, 2).trigger(); // "Cancel" raises the same signal as "Unauthorize"
        entry(tray, 3).trigger();
        entry(tray, 4).trigger();
        tray.onTrayActivated(QSystemTrayIcon::Trigger);

        QCOMPARE(unauthorize.count(), 1);
        QCOMPARE(show.count(), 1);
        QCOMPARE(quit.count(), 1);
        // A plain click on the icon, passed in above as Trigger, must not toggle the window.
        QCOMPARE(visibility.count(), 0);
    }

    void balloonTitles_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::newRow("critical") << int(QSystemTrayIcon::Critical) << "Error";
        QTest::newRow("warning") << int(QSystemTrayIcon::Warning) << "Warning";
        QTest::newRow("information") << int(QSystemTrayIcon::Information) << "Information";
        QTest::newRow("no icon") << int(QSystemTrayIcon::NoIcon) << "";
    }

    void balloonTitles()
    {
        QFETCH(int, icon);
        QFETCH(QString, title);
        AgentTray tray;
        // Capture has to begin before showTray(), whose debug line is the only place the title is
        // read from.
        lab::LogCapture log(QStringLiteral("kavroAgentTray"));
        tray.showTray(QSystemTrayIcon::MessageIcon(icon), QStringLiteral("the text"));
        // The whole list is compared, so a second debug line in this category would fail too. For
        // Critical the line reads: showTray "Error" "the text".
        QCOMPARE(log.messages(QtDebugMsg),
                 QStringList{QStringLiteral("showTray \"%1\" \"the text\"").arg(title)});
    }

    // A balloon stays long enough to be read: seconds, more for a longer text, within bounds.
    void balloonDisplayTime_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("least");
        QTest::addColumn<int>("most");
        QTest::newRow("empty") << QString() << 4000 << 4000;
        QTest::newRow("short") << QStringLiteral("Not authorized") << 4000 << 4000;
        // These 76 characters must get more than the 4000 ms floor and stay below the 10000 ms
        // ceiling that the row of 500 characters reaches.
        QTest::newRow("a reason") << QStringLiteral("Authorization failed: the UTM refused the login 'alice', "
                                                    "'password is wrong'")
                                  << 6000 << 8000;
        QTest::newRow("very long") << QString(500, QLatin1Char('x')) << 10000 << 10000;
    }

    void balloonDisplayTime()
    {
        QFETCH(QString, message);
        QFETCH(int, least);
        QFETCH(int, most);
        const int shown = AgentTray::displayTimeMs(QStringLiteral("Information"), message);
        QVERIFY2(shown >= least && shown <= most, qPrintable(QString::number(shown)));
    }

    void russianTexts()
    {
        // The translator goes in before the tray is built, because the menu already has its texts
        // after construction; the later states show that updates are translated as well.
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(translator);
        QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        AgentTray tray;
        QCOMPARE(entry(tray, 0).text(), QStringLiteral("Неактивное состояние"));
        QCOMPARE(entry(tray, 2).text(), QStringLiteral("Разавторизоваться"));
        QCOMPARE(entry(tray, 4).text(), QStringLiteral("Выйти"));
        tray.onUpdateState(States::Connecting, QString());
        QCOMPARE(entry(tray, 0).text(), QStringLiteral("Подключение к Службе..."));
        tray.onUpdateState(States::Required2FA, QString());
        QCOMPARE(entry(tray, 0).text(), QStringLiteral("Проверка второго фактора"));
        // The application outlives this slot, and the other slots compare English texts.
        QCoreApplication::removeTranslator(translator.get());
    }
};

QTEST_MAIN(TestAgentTray)
#include "TestAgentTray.moc"
