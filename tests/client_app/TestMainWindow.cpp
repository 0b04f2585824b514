/*
 * Drives the client's main window in one process with a fake service, and checks what the user
 * sees and what the service receives. A typical test calls startWindow(), which opens the window
 * and waits for its first state, then sends JSON messages through the service and polls the window
 * until the effect shows, since the messages cross a socket and need the event loop. Window and
 * service are shared through the private base, and init() and cleanup() bracket the test
 * functions. Font, palette, translators and command-line options are process-wide, so a test that
 * needs them for a window sets them before building it. main() prepares the environment before
 * QApplication exists and may take language, font and palette from environment variables.
 */
#include "Prerequisite.h"
#include "AgentTranslator.h"
#include "ClientArgs.h"
#include "../client_widgets/TextFit.h"
#include "MainWindowFixture.h"
#include "ElidedLabel.h"
#include "LogCapture.h"
#include "ProfileAuthorization.h"
#include "ProfileControl.h"
#include "ProfileInfo.h"
#include "ProfilesControl.h"
#include "QtCatalogue.h"
#include "DarkPalette.h"
#include "TimeScale.h"
#include "TMainWnd.h"
#include "TwoFactorInput.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTranslator>
#include <QLocalSocket>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QSignalSpy>
#include <QSettings>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <memory>

// The main window against a fake service end, on an X display with a tray host.
class TestMainWindow : public QObject, private MainWindowFixture {
    Q_OBJECT

private:
    // A window connected to the fake service, which has answered the client's opening.
    void startWindow(const QJsonObject& authState = {{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}})
    {
        QVERIFY(openWindow(authState, {{"default_config", true}}));
        // The expected state is read from the same JSON that was sent, so a test can open the
        // window in another state without a second argument. With the default, state 0 becomes
        // States::Unauthorized.
        QTRY_COMPARE(window->connectionStatus().authState(), States(authState.value("state").toInt()));
    }

    // Looked up by object name on each call rather than kept, because tests may replace the
    // window. Renaming the widget would make this return null.
    QLabel* hostLabel() const { return window->findChild<QLabel*>(QStringLiteral("hostLabel")); }
    QPushButton* hostCopyButton() const { return window->findChild<QPushButton*>(QStringLiteral("hostCopyBtn")); }

    // Returns once the window has taken the state over, so it also serves as a barrier: messages
    // sent earlier on the same socket have been handled by then. That holds only when the state
    // changes. If the window is already in the requested state, the wait passes at once.
    void sendState(int state, const QString& message)
    {
        service->send({{"type", "auth_state"}, {"state", state}, {"message", message}});
        QTRY_COMPARE(window->connectionStatus().authState(), States(state));
    }

    // Feeds the option through the client's own parser, as a real command line would. With on
    // false the count is 1, so the parser is given the program name alone.
    static void setStatisticsOption(bool on)
    {
        // Arrays rather than string literals, because argv is made of pointers to modifiable char.
        // The list ends with a null pointer, as main()'s does.
        char program[] = "KavroClient";
        char option[] = "--show-wg-stats";
        char* arguments[] = {program, option, nullptr};
        ClientArgs::parseArgs(on ? 2 : 1, arguments);
    }

    // Compares the frame, title bar and borders included, with the middle of the whole screen.
    // QRect::right() is left + width - 1 and both halves are cut to integers, so the order of
    // operations matters: a 360 px frame on a 1919 px screen is expected at 1918 / 2 - 359 / 2 =
    // 959 - 179 = 780, where (1919 - 360) / 2 would give 779.
    void verifyCentred() const
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect frame = window->frameGeometry();
        QCOMPARE(frame.left(), (screen.left() + screen.right()) / 2 - (frame.right() - frame.left()) / 2);
        QCOMPARE(frame.top(), (screen.top() + screen.bottom()) / 2 - (frame.bottom() - frame.top()) / 2);
    }

    // Whole profile rows the settings page shows of a list longer than it holds.
    int wholeProfileRows()
    {
        // Appended straight to the model the page shows, so the list gets its eight rows without
        // the service or the settings.
        for (int i = 0; i < 8; ++i) {
            auto* profile = new ProfileInfo(QStringLiteral("alice"), QStringLiteral("utm.test"), false, QString(), false, false);
            profile->setName(QStringLiteral("Profile %1").arg(i + 1));
            window->profileController().shownModel()->append(profile);
        }
        // A server line long enough to wrap, as it does at a larger font.
        service->send({{"type", "auth_server"}, {"message", "vpn-gateway-01.branch-office.corp.test"}});
        service->send({{"type", "device_state"}, {"state", 2}, {"message", "Kavro Device VPN connected. "}});
        sendState(2, QStringLiteral("Successfully authorized"));
        // The list can only be measured once the window is on screen. This function returns a
        // number, so it can't use QVERIFY, which returns nothing. It reports failure as -1, and
        // the caller's comparisons reject that value.
        window->showWindow();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return -1;
        pages()->setCurrentWidget(window->settingsPage());
        auto* list = window->settingsPage()->findChild<QScrollArea*>(QStringLiteral("scrollArea"));
        if (!list)
            return -1;
        const QList<ProfileControl*> rows = list->widget()->findChildren<ProfileControl*>();
        // Laid out: each row has a place of its own.
        const bool laidOut = lab::waitUntil([&rows] {
            // Rows not yet laid out have no size or share one position, so the distinct tops are
            // counted: eight rows all at y 0 give a set of one, and the wait goes on until the set
            // holds eight.
            QSet<int> tops;
            for (ProfileControl* row : rows)
                if (!row->size().isEmpty())
                    tops.insert(row->y());
            return tops.size() == rows.size();
        });
        if (!laidOut)
            return -1;
        QWidget* viewport = list->viewport();
        int whole = 0;
        for (ProfileControl* row : rows) {
            // Row positions are relative to the list's inner widget, so they are mapped to the
            // viewport, the part on screen. A row cut by the edge doesn't count: in a viewport 100
            // px high, rows of 40 px at 0, 40 and 80 give two, as the third would end at 119.
            if (viewport->rect().contains(QRect(row->mapTo(viewport, QPoint()), row->size())))
                ++whole;
        }
        return whole;
    }

private slots:
    // Runs once before the tests. The tray host is a separate program that may still be starting,
    // hence the wait. If it doesn't appear, Qt Test runs none of the test functions.
    void initTestCase()
    {
        QVERIFY(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, lab::scaledMs(10000)));
    }

    // Qt Test calls this before each test function, and again for each data row, so rows don't
    // share a window.
    void init() { QVERIFY(prepare()); }
    // Also runs after a test that failed halfway, and after tests that have already dropped the
    // window themselves.
    void cleanup() { release(); }

    void shellAtStart()
    {
        startWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Kavro Client - v20.1.652.0"));
        // Taken at the default font. At a larger font the window may grow, so thirteenPointFont()
        // treats 360 x 380 as a lower bound.
        QCOMPARE(window->size(), QSize(360, 380));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("companyLabel"))->text(), QStringLiteral("KAVRO CLIENT"));
        QCOMPARE(window->getApplicationFont().family(), QStringLiteral("Roboto"));
        // Drawn bold also where the system has the whole Roboto family.
        QVERIFY(QFontInfo(window->findChild<QLabel*>(QStringLiteral("companyLabel"))->font()).bold());
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("clientLogoButton"))->icon().isNull());
        QCOMPARE(pages()->count(), 2);
        QCOMPARE(pages()->currentWidget(), window->authorizationPage());
        QCOMPARE(pages()->widget(1), window->settingsPage());
        // The window starts hidden; the tray is the client's presence.
        QVERIFY(!window->isVisible());
        QVERIFY(window->isWindowHidden());
        // isHidden() is asked, not isVisible(): the window itself is hidden here, so isVisible()
        // would be false for every child and would prove nothing about the label's own state.
        QVERIFY(hostLabel()->isHidden());
        QVERIFY(hostCopyButton()->isHidden());
    }

    // Docks find the desktop entry through the window: its name, class and icon match.
    void windowIdentityMatchesTheDesktopEntries()
    {
        startWindow();
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("kavro-client"));
        QVERIFY(!window->windowIcon().isNull());
        QVERIFY(!window->windowIcon().pixmap(32, 32).isNull());
        // Both entries have to name the same icon as desktopFileName() above, or one way of
        // starting the client would look different in the dock from the other.
        for (const char* entry : {"kavro-client.desktop", "kavro-client-autostart.desktop"}) {
            QFile file(QStringLiteral(KAVRO_SOURCE_DIR "/packaging/") + QLatin1String(entry));
            QVERIFY2(file.open(QIODevice::ReadOnly), entry);
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            // The file is split into lines and a whole line has to match, so a trailing space or a
            // longer value counts as missing. The entry's name is the failure message, since both
            // files go through the same checks.
            QVERIFY2(lines.contains(QStringLiteral("Icon=kavro-client")), entry);
            // The window class's instance part is the program's name.
            QVERIFY2(lines.contains(QStringLiteral("StartupWMClass=KavroClient")), entry);
            QVERIFY2(lines.contains(QStringLiteral("Name[ru]=Клиент Kavro")), entry);
            QVERIFY2(lines.contains(QStringLiteral("Comment[ru]=Подключение к сети компании через агент Kavro")), entry);
        }
    }

    void pageSwitching()
    {
        startWindow();
        // The slots are called directly and switch the page before they return, so no wait is
        // needed.
        window->onShowSettings();
        QCOMPARE(pages()->currentWidget(), window->settingsPage());
        window->onShowProfileAuthorization();
        QCOMPARE(pages()->currentWidget(), window->authorizationPage());
    }

    // The expected rule: the server line is shown when there is a host and at least one of the two
    // sessions is up, where 2 counts as up for both and 3, updating, also counts for the device.
    // In the last row both states are 2, yet the empty host keeps the line hidden.
    void hostStatusLine_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("authState");
        QTest::addColumn<int>("deviceState");
        QTest::addColumn<bool>("shown");
        QTest::newRow("both idle") << "gw1.corp.test" << 0 << 0 << false;
        QTest::newRow("both failed") << "gw1.corp.test" << 1 << 1 << false;
        QTest::newRow("user session up") << "gw1.corp.test" << 2 << 0 << true;
        QTest::newRow("device vpn up") << "gw1.corp.test" << 0 << 2 << true;
        QTest::newRow("device vpn updating") << "gw1.corp.test" << 1 << 3 << true;
        QTest::newRow("no host") << "" << 2 << 2 << false;
    }

    void hostStatusLine()
    {
        QFETCH(QString, host);
        QFETCH(int, authState);
        QFETCH(int, deviceState);
        QFETCH(bool, shown);

        startWindow();
        // One socket keeps the order: once the host is shown, both states are in.
        service->send({{"type", "device_state"}, {"state", deviceState}, {"message", "device"}});
        service->send({{"type", "auth_state"}, {"state", authState}, {"message", "state"}});
        service->send({{"type", "auth_server"}, {"message", host}});
        // Waits for the text and both states together. Half of the rows expect a hidden line,
        // which is also how the window starts, so checking earlier would pass before the messages
        // had arrived.
        QTRY_VERIFY(hostLabel()->text() == QStringLiteral("Server: ") + host
                    && int(window->connectionStatus().deviceVpnState()) == deviceState && int(window->connectionStatus().authState()) == authState);
        // The window isn't shown in this test, so the labels' own hidden flags are compared, not
        // their visibility.
        QCOMPARE(!hostLabel()->isHidden(), shown);
        QCOMPARE(!hostCopyButton()->isHidden(), shown);
    }

    void deviceStateWithoutValueReadsAsZero()
    {
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        // The device is brought up first so that the line is shown. The user state stays at 0, so
        // the device alone holds it there, and its hiding below proves that the message without a
        // value was taken as 0.
        service->send({{"type", "device_state"}, {"state", 2}});
        QTRY_VERIFY(!hostLabel()->isHidden());
        service->send({{"type", "device_state"}, {"message", "no state"}});
        QTRY_VERIFY(hostLabel()->isHidden());
        QCOMPARE(window->connectionStatus().deviceVpnState(), DeviceVpnStates::Unauthorized);
    }

    void hostCopy()
    {
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        QTRY_COMPARE(hostLabel()->text(), QStringLiteral("Server: gw1.corp.test"));
        // An icon can't be compared with another, so its pixels are kept from before the click.
        const QImage normal = hostCopyButton()->icon().pixmap(16, 16).toImage();
        hostCopyButton()->click();
        // The clipboard gets the text as displayed, prefix included, not the bare host name.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Server: gw1.corp.test"));
        // Compared right after click(), which runs its handler before returning, so the changed
        // icon is seen before the event loop runs again.
        QVERIFY(hostCopyButton()->icon().pixmap(16, 16).toImage() != normal);
    }

    // Expected results: type 0 asks to show the window and type 1 does not. A missing type or one
    // given as text counts as 0 and shows it too, in line with QJsonValue::toInt(), which gives 0
    // for both. An object with no members at all is the exception and is ignored.
    void handOverMessages_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("shows");
        QTest::newRow("show") << QByteArray(R"({"type":0})") << true;
        QTest::newRow("other type") << QByteArray(R"({"type":1})") << false;
        QTest::newRow("empty") << QByteArray("{}") << false;
        QTest::newRow("no type") << QByteArray(R"({"x":1})") << true;
        QTest::newRow("text type") << QByteArray(R"({"type":"1"})") << true;
    }

    void handOverMessages()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, shows);
        startWindow();
        // Goes straight to the slot, so the outcome can be compared at once. The way through the
        // socket is tested by handOverThroughPipeServer().
        window->onMessageFromPipeServer(QJsonDocument::fromJson(message).object());
        QCOMPARE(window->isVisible(), shows);
        QCOMPARE(window->isWindowHidden(), !shows);
    }

    void handOverThroughPipeServer()
    {
        startWindow();
        QLocalSocket second;
        // This socket stands for a second start of the client, which hands over to the running
        // one. The server name comes from the client's own function, so the test meets the same
        // per-user name that the window listens on.
        second.connectToServer(PipeServer::userServerName(QStringLiteral("KavroPipeServer")));
        QVERIFY(second.waitForConnected(lab::scaledMs(5000)));
        // The newline ends the message. A stream socket keeps no message borders of its own.
        second.write("{\"type\":0}\n");
        QVERIFY(second.waitForBytesWritten(lab::scaledMs(5000)));
        QTRY_VERIFY(window->isVisible());
        verifyCentred();
    }

    void visibilityToggleAndClose()
    {
        startWindow();
        window->onChangeVisibility();
        QVERIFY(window->isVisible());
        QVERIFY(!window->isWindowHidden());
        window->onChangeVisibility();
        QVERIFY(!window->isVisible());
        QVERIFY(window->isWindowHidden());
        // Shown again first, so that close() acts on a visible window. Closing hides it and leaves
        // the object alive, as the checks after it rely on.
        window->onShowRequest();
        window->close();
        QVERIFY(window->isWindowHidden());
        QVERIFY(!window->isVisible());
    }

    void serviceGoneWhileClosed()
    {
        startWindow();
        QVERIFY(!window->isVisible());
        // A balloon can't be read back from the tray, so it is observed through the debug line
        // logged for it. Capturing starts after the opening, which keeps earlier messages out.
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        service->dropClient();
        QTRY_VERIFY(window->isVisible());
        verifyCentred();
        QCOMPARE(window->connectionStatus().authState(), States::NotConnected);
        // The list is searched for a whole message. The inner quotes are there because QDebug
        // prints strings in quotes.
        QVERIFY(balloons.messages(QtDebugMsg).contains(
            QStringLiteral("showTray \"Warning\" \"Restarting the connection to the Service\"")));
    }

    // The client retries every few seconds while the service is away; the user hears of the
    // outage once and can keep the window closed, and the next outage is told again.
    void serviceOutageShownOncePerOutage()
    {
        startWindow();
        QVERIFY(!window->isVisible());
        const QString warning = QStringLiteral("showTray \"Warning\" \"Restarting the connection to the Service\"");
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        // Records each state the client reports, so that repeated reports of the same state can be
        // counted. The window's current state alone would not show them.
        QSignalSpy states(window->serviceClient(), &Authorization::updateState);
        const auto outageReports = [&states] {
            return std::count_if(states.cbegin(), states.cend(), [](const QList<QVariant>& report) {
                // The signal's argument is stored as a QVariant and has to be taken out as the
                // enum type.
                return report.at(0).value<States>() == States::NotConnected;
            });
        };
        // Closes the listening service, not just the connection, so that the client's retries fail
        // as well.
        service->close();
        QTRY_VERIFY(window->isVisible());
        // Plays the user who has seen the warning and closed the window. From here on it has to
        // stay closed through the further reports.
        window->close();
        // Two more failed attempts to reach the service, 5 s apart.
        QTRY_VERIFY_WITH_TIMEOUT(outageReports() >= 4, lab::scaledMs(20000));
        QVERIFY(!window->isVisible());
        QCOMPARE(balloons.messages(QtDebugMsg).count(warning), 1);

        // The service comes back, then goes away again: a new outage.
        QVERIFY(service->listen());
        // Nothing tells the client to come back. It connects on its own next retry, so the wait
        // has to be longer than the pause between retries.
        QVERIFY(service->waitForClient(20000));
        // A new connection means a new opening, which has to be answered again before the client
        // reports a state.
        QVERIFY(answerOpening(*service, {{"type", "auth_state"}, {"state", 0}, {"message", "x"}}, {{"default_config", true}}));
        QTRY_COMPARE(window->connectionStatus().authState(), States::Unauthorized);
        // Coming back is no reason to open the window. The one closed above is still closed.
        QVERIFY(!window->isVisible());
        service->dropClient();
        QTRY_VERIFY(window->isVisible());
        // The same capture has run since before the first outage, so two means one balloon for
        // each outage.
        QCOMPARE(balloons.messages(QtDebugMsg).count(warning), 2);
    }

    void informationBalloonOnlyWhileShown()
    {
        startWindow();
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        sendState(2, QStringLiteral("Successfully authorized"));
        // Joined into one text to search for a part: no balloon of either kind may have been
        // logged, whatever its title or message.
        QVERIFY(!balloons.messages(QtDebugMsg).join('\n').contains(QStringLiteral("showTray")));
        window->showWindow();
        sendState(0, QStringLiteral("Not authorized"));
        QVERIFY(balloons.messages(QtDebugMsg).contains(QStringLiteral("showTray \"Information\" \"Not authorized\"")));
    }

    // A reconnect reports "Not authorized" and repeats it once the service knows the language.
    void repeatedStateBringsOneBalloon()
    {
        startWindow();
        window->showWindow();
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        // Leaves state 0, in which the window started, so that the following "Not authorized" is a
        // real change. The expected list below has no balloon for "Connecting" itself.
        sendState(6, QStringLiteral("Connecting"));
        sendState(0, QStringLiteral("Not authorized"));
        // Sent without sendState(), because the state is 0 already and the wait would end at once.
        // The change to 2 that follows is the barrier: when it has arrived, the repeated message
        // has been handled too.
        service->send({{"type", "auth_state"}, {"state", 0}, {"message", QStringLiteral("Не авторизован")}});
        sendState(2, QStringLiteral("Successfully authorized"));
        const QStringList shown = balloons.messages(QtDebugMsg).filter(QStringLiteral("showTray \"Information\""));
        // Compares the complete list, so an extra balloon, a missing one or a changed order fails.
        QCOMPARE(shown, (QStringList{QStringLiteral("showTray \"Information\" \"Not authorized\""),
                                     QStringLiteral("showTray \"Information\" \"Successfully authorized\"")}));
    }

    void controlShowsWindow()
    {
        startWindow();
        // The subject alone asks for the window. The value is left empty.
        service->send({{"type", "control"}, {"subject", "isVisible"}, {"value", ""}});
        QTRY_VERIFY(window->isVisible());
        verifyCentred();
    }

    void secondFactorPanel()
    {
        startWindow();
        window->showWindow();
        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "Enter the code from the SMS"}}}});
        // The panel exists before it is asked for, so its pointer can be taken now and used for
        // all the requests that follow.
        TwoFactorInput* panel = window->secondFactorPanel();
        QTRY_VERIFY(panel->isVisible());
        // The window behind is disabled as long as the question is open, so each way of ending it
        // below is also checked for enabling the window again.
        QVERIFY(!window->isEnabled());
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("Enter the code from the SMS"));
        QCOMPARE(window->connectionStatus().authState(), States::Required2FA);

        {
            // A second request while one is open is logged and otherwise ignored. The inner block
            // limits the capture to that one message.
            lab::LogCapture log(QStringLiteral("kavroApp"));
            service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "failed"}});
            QTRY_COMPARE(log.messages(QtCriticalMsg), QStringList{QStringLiteral("Another request while waiting 2FA")});
        }
        QVERIFY(panel->isVisible());
        QVERIFY(!window->isEnabled());

        // Any state but the second-factor one ends the question.
        sendState(2, QStringLiteral("Successfully authorized"));
        QVERIFY(!panel->isVisible());
        QVERIFY(window->isEnabled());

        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "again"}}}});
        QTRY_VERIFY(panel->isVisible());
        // The number of messages received so far. The search below starts there, so an earlier
        // message can't be taken for the answer.
        const qsizetype before = service->received.size();
        window->onConfirm2FACredits(QStringLiteral("123456"));
        QVERIFY(!panel->isVisible());
        QVERIFY(window->isEnabled());
        const auto code = waitForType(*service, QStringLiteral("2fa_code"), 5000, before);
        // Checked before it is used: nothing is found if the code doesn't arrive in time.
        QVERIFY(code);
        QCOMPARE(code->value("2fa_code").toString(), QStringLiteral("123456"));

        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "once more"}}}});
        QTRY_VERIFY(panel->isVisible());
        // The service can withdraw the question too, with a control message instead of a state.
        service->send({{"type", "control"}, {"subject", "unauthorize"}, {"value", ""}});
        QTRY_VERIFY(!panel->isVisible());
        QVERIFY(window->isEnabled());
    }

    // An auto-connect profile may be asked for a code before the user ever opened the window.
    void secondFactorPanelWithTheWindowHidden()
    {
        startWindow();
        QVERIFY(!window->isVisible());
        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "Enter the code"}}}});
        TwoFactorInput* panel = window->secondFactorPanel();
        QTRY_VERIFY(panel->isVisible());
        // The request has to bring the window up with the panel, since a panel alone would have
        // nothing to lie on.
        QVERIFY(window->isVisible());
        QVERIFY(!window->isWindowHidden());
        verifyCentred();
        // The panel lies across the window, not at the screen's corner.
        QVERIFY2(window->frameGeometry().contains(panel->geometry()),
                 qPrintable(QStringLiteral("panel %1,%2 %3x%4 outside the window")
                                .arg(panel->x()).arg(panel->y()).arg(panel->width()).arg(panel->height())));
    }

    // A status line wraps to its second line before anything is cut.
    void statusLineWrapsBeforeEliding_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::newRow("user session") << "auth_state"
                                      << "Authorization failed: the UTM refused the login 'alice', 'password is wrong'";
        QTest::newRow("user session russian") << "auth_state"
                                              << "Ошибка авторизации: УТМ отклонил логин 'alice', 'неверный пароль'";
        QTest::newRow("device vpn") << "device_state"
                                    << "Device VPN: the certificate of this computer is not trusted by the UTM";
    }

    void statusLineWrapsBeforeEliding()
    {
        QFETCH(QString, type);
        QFETCH(QString, message);
        startWindow();
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        service->send({{"type", type}, {"state", 1}, {"message", message}});
        // The two message types fill different labels, so the line is found by its text. The full
        // text is compared, which identifies the label even if the drawing had been cut.
        ElidedLabel* line = nullptr;
        QTRY_VERIFY(([&] {
            for (ElidedLabel* label : window->findChildren<ElidedLabel*>())
                if (label->text() == message && label->isVisible())
                    line = label;
            return line != nullptr;
        }()));
        // Room for two lines: with a line spacing of 15 px, for example, the label has to be at
        // least 30 px high. The height is polled because the layout follows the new text later.
        QTRY_VERIFY2(line->height() >= 2 * QFontMetrics(line->font()).lineSpacing(),
                     qPrintable(QStringLiteral("status line %1 px high").arg(line->height())));
        // The text takes exactly two lines at the width the line is given.
        QTextLayout layout(message, line->font());
        // Breaks the message again independently of the label. This guards the test data: one line
        // would mean the message is too short to test wrapping, three that cutting it would be
        // right.
        layout.beginLayout();
        int lines = 0;
        for (QTextLine text = layout.createLine(); text.isValid(); text = layout.createLine()) {
            // A line gets its text when its width is set, so this has to come before the next
            // createLine(), which returns an invalid line once the text is used up.
            text.setLineWidth(line->width());
            ++lines;
        }
        layout.endLayout();
        QCOMPARE(lines, 2);
        // repaint() draws at once, so isElided() is asked about a label painted at its final size.
        line->repaint();
        QVERIFY(!line->isElided());
    }

    // The panel wraps its message inside the window, whatever its length and language.
    void secondFactorPanelFitsTheWindow_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("russian");
        QTest::newRow("14") << QStringLiteral("Enter the code") << false;
        QTest::newRow("52") << QStringLiteral("Enter the one-time code sent to your phone by SMS...") << false;
        QTest::newRow("54 russian") << QStringLiteral("Введите одноразовый код, отправленный вам по SMS сейчас") << true;
        QTest::newRow("90") << QStringLiteral("Enter the one-time code from the authenticator application "
                                              "configured for your corporate account")
                            << false;
    }

    void secondFactorPanelFitsTheWindow()
    {
        QFETCH(QString, message);
        QFETCH(bool, russian);
        std::unique_ptr<QTranslator> translator;
        if (russian) {
            // The test owns the translator. It has to be installed before startWindow(), so that
            // the window is built with Russian texts.
            translator.reset(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
            QVERIFY(translator);
            QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        }
        startWindow();
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", message}}}});
        TwoFactorInput* panel = window->secondFactorPanel();
        QTRY_VERIFY(panel->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        // The panel leaves 6 px free on either side of the window: 360 - 2 * 6 = 348. Its left
        // edge is checked below with the same 6.
        QTRY_COMPARE(panel->width(), 348);
        // Compares lengths, not texts, so a space replaced by a line break in wrapping is allowed,
        // while lost or added characters are not.
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("label"))->text().size(), message.size());
        QCOMPARE(panel->x(), window->x() + 6);
        QVERIFY2(window->frameGeometry().contains(panel->geometry()),
                 qPrintable(QStringLiteral("panel %1,%2 %3x%4 outside the window %5,%6 %7x%8")
                                .arg(panel->x()).arg(panel->y()).arg(panel->width()).arg(panel->height())
                                .arg(window->x()).arg(window->y()).arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())));
        const QStringList clipped = textfit::clippedTexts(panel);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
        // The window goes first, while its translator is still installed. Removing a translator
        // sends a language change to the widgets that are left.
        window.reset();
        if (translator)
            QCoreApplication::removeTranslator(translator.get());
    }

    // The panel follows the window, takes the keyboard, and leaves the tray usable.
    void secondFactorPanelFollowsKeysAndTray()
    {
        startWindow();
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "Enter the code"}}}});
        TwoFactorInput* panel = window->secondFactorPanel();
        QTRY_VERIFY(panel->isVisible());
        // No widget has the focus until a window of the program is active, so this comes before
        // the focus check.
        QVERIFY(QTest::qWaitForWindowActive(panel));
        auto* codeEdit = panel->findChild<QLineEdit*>(QStringLiteral("codeEdit"));
        QTRY_COMPARE(QApplication::focusWidget(), codeEdit);

        window->move(window->pos() + QPoint(40, 30));
        // Polled, because on X a move passes through the window manager and the panel follows only
        // when the window hears of its new place.
        QTRY_COMPARE(panel->pos().x(), window->pos().x() + 6);
        QVERIFY(window->frameGeometry().contains(panel->geometry()));

        // A right click on the tray icon opens its menu while the panel is up.
        QWidget* trayIcon = nullptr;
        // Qt's widget behind a tray icon has no public class, so it is found by its class name
        // among the top-level widgets.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys")
                trayIcon = widget;
        QVERIFY(trayIcon);
        // Through the window system, where a modal window blocks the input of the windows it covers.
        QVERIFY(trayIcon->windowHandle());
        QTest::mouseClick(trayIcon->windowHandle(), Qt::RightButton, {}, trayIcon->rect().center());
        QMenu* menu = nullptr;
        // The assignment is intended: the popup is looked up again on each try, and the pointer
        // stays null until a menu is open.
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
        // An open menu holds the keyboard, which the code field needs for the keys typed next.
        menu->close();

        // Return with no code does nothing; with a code it confirms.
        QSignalSpy confirmed(panel, &TwoFactorInput::confirmed);
        QSignalSpy canceled(panel, &TwoFactorInput::canceled);
        QTest::keyClick(codeEdit, Qt::Key_Return);
        // The spies were set before the first key, so a count of 0 shows that Return on an empty
        // field confirmed nothing.
        QCOMPARE(confirmed.count(), 0);
        QTest::keyClicks(codeEdit, QStringLiteral("4711"));
        QTest::keyClick(codeEdit, Qt::Key_Return);
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(confirmed.at(0).at(0).toString(), QStringLiteral("4711"));
        QVERIFY(!panel->isVisible());

        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "again"}}}});
        QTRY_VERIFY(panel->isVisible());
        // The same field has to have the focus again on the second request, as the Escape key
        // below goes to whatever widget holds it.
        QTRY_COMPARE(QApplication::focusWidget(), codeEdit);
        const qsizetype before = service->received.size();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(canceled.count(), 1);
        QVERIFY(!panel->isVisible());
        QVERIFY(window->isEnabled());
        // Cancelling is not just local: the service has to be told with an "unauthorize" message,
        // looked for after the earlier ones.
        QVERIFY(waitForType(*service, QStringLiteral("unauthorize"), 5000, before));
    }

    // The logged texts are compared character by character with what the client writes, and an
    // unknown subject is worded differently from an unknown value. The last row shows that
    // subjects are case-sensitive: "isVisible" opens the window, "IsVisible" doesn't.
    void unknownControlMessages_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unknown subject") << "whatever" << "x" << "Unknow control message: \"whatever\" \"x\"";
        QTest::newRow("unknown 2fa value")
            << "2fa_required" << "later" << "Unknown control message: \"2fa_required\" \"later\"";
        QTest::newRow("subject case") << "IsVisible" << "" << "Unknow control message: \"IsVisible\" \"\"";
    }

    void unknownControlMessages()
    {
        QFETCH(QString, subject);
        QFETCH(QString, value);
        QFETCH(QString, logged);
        startWindow();
        lab::LogCapture log(QStringLiteral("kavroApp"));
        // Called directly, so the log can be compared without waiting. The checks after it make
        // sure that an unknown message changes nothing the user sees.
        window->onAuthControlMsg(subject, value);
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{logged});
        QVERIFY(!window->isVisible());
        QVERIFY(window->isEnabled());
        QVERIFY(!window->secondFactorPanel()->isVisible());
    }

    // A scheme is dark when its text is at least as light as its background: 255 against 30 is
    // dark, 0 against 255 is light, and 128 against 128 falls on the dark side.
    void colorScheme_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << QColor(Qt::black) << QColor(Qt::white) << false;
        QTest::newRow("dark") << QColor(Qt::white) << QColor(30, 30, 30) << true;
        QTest::newRow("equal lightness counts as dark") << QColor(128, 128, 128) << QColor(128, 128, 128) << true;
    }

    void colorScheme()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QFETCH(bool, dark);
        const QPalette original = QApplication::palette();
        QPalette scheme = original;
        scheme.setColor(QPalette::WindowText, text);
        scheme.setColor(QPalette::Window, background);
        // A marker colour unlikely to come from elsewhere. In a light scheme it has to survive,
        // which proves that the buttons were left alone.
        scheme.setColor(QPalette::Button, QColor(1, 2, 3));
        QApplication::setPalette(scheme);

        TMainWnd::checkColorScheme();
        const QPalette result = QApplication::palette();
        // Restored before the comparisons, because a failing QCOMPARE leaves the function and the
        // palette would stay in force for the tests after it.
        QApplication::setPalette(original);
        const QColor expected = dark ? QColor(0x70, 0x70, 0x70) : QColor(1, 2, 3);
        // Two colour groups are checked, since a palette keeps a colour for each and a disabled
        // button must follow the scheme as well.
        QCOMPARE(result.color(QPalette::Active, QPalette::Button), expected);
        QCOMPARE(result.color(QPalette::Disabled, QPalette::Button), expected);
    }

    // Qt's own texts (dialog buttons, context menus) follow the client's language.
    void qtOwnTextsInRussian()
    {
        // Kept in a variable to the end of the test, since a translator answers only as long as it
        // exists.
        const std::unique_ptr<QTranslator> qtTexts = installQtCatalogue(QLocale(QStringLiteral("ru_RU")));
        KAVRO_REQUIRE(qtTexts, "Qt's Russian catalogue (qt6-translations-l10n)");
        // Qt's catalogue finds a text by context and exact source, so the ampersand of a shortcut
        // belongs to the key.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
        QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Копировать"));
    }

    void russianHostPrefix()
    {
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(translator);
        // Installed before the window is built, so that the labels, tooltips and accessible names
        // are made in Russian.
        QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        QTRY_COMPARE(hostLabel()->text(), QStringLiteral("Сервер: gw1.corp.test"));
        QCOMPARE(hostCopyButton()->toolTip(), QStringLiteral("Скопировать адрес сервера"));
        QCOMPARE(hostCopyButton()->accessibleName(), QStringLiteral("Скопировать адрес сервера"));
        hostCopyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Сервер: gw1.corp.test"));
        // The Russian texts of the window and both pages fit where they are drawn.
        service->send({{"type", "device_state"}, {"state", 2}, {"message", "Device VPN connected"}});
        // With both sessions up, the window is checked with its status lines and server line
        // filled, which takes the most room of the states used here.
        sendState(2, QStringLiteral("Успешно авторизован"));
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get(), lab::scaledMs(5000)));
        // The casts give both pages one type, which a braced list in a range-for needs.
        for (QWidget* page : {static_cast<QWidget*>(window->authorizationPage()),
                              static_cast<QWidget*>(window->settingsPage())}) {
            pages()->setCurrentWidget(page);
            // Polled, as the layout settles after the page change. The message calls the check
            // again so that it names the texts still cut.
            QTRY_VERIFY2(textfit::clippedTexts(window.get()).isEmpty(),
                         qPrintable(textfit::clippedTexts(window.get()).join('\n')));
        }
        window.reset();
        QCoreApplication::removeTranslator(translator.get());
    }

    // At a 13 pt application font the window grows to its contents: nothing is cut.
    void thirteenPointFont()
    {
        // The font and the statistics option belong to the whole process. Both are set before the
        // window is built, and put back at the end after it is gone.
        const QFont before = QApplication::font();
        QFont large = before;
        large.setPointSize(13);
        QApplication::setFont(large);
        setStatisticsOption(true);
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        service->send({{"type", "device_state"}, {"state", 2}, {"message", "Kavro Device VPN connected. "}});
        sendState(2, QStringLiteral("Successfully authorized"));
        // A statistics message is told by its number rather than by a "type" text. It fills the
        // table, which is checked for its height below.
        service->send({{"message_type", 1},
                       {"wireguard_statictic_object",
                        QJsonObject{{"time_since_last_handshake", 5}, {"tx_bytes", 1536}, {"rx_bytes", 4200000},
                                    {"estimated_loss", 0.0}, {"estimated_rtt", 9}}}});
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(window->width() >= 360 && window->height() >= 380);
        // The statistics table shows every row whole.
        auto* table = window->authorizationPage()->findChild<QTableView*>();
        QVERIFY(table);
        QTRY_VERIFY(table->isVisible());
        // The viewport is the area for the rows alone, without the table's header and frame, so
        // this holds only if no row needs scrolling.
        QTRY_VERIFY2(table->viewport()->height() >= textfit::rowsHeight(table),
                     qPrintable(QStringLiteral("%1 px for rows of %2 px")
                                    .arg(table->viewport()->height())
                                    .arg(textfit::rowsHeight(table))));
        for (QWidget* page : {static_cast<QWidget*>(window->authorizationPage()),
                              static_cast<QWidget*>(window->settingsPage())}) {
            pages()->setCurrentWidget(page);
            QTRY_VERIFY2(textfit::clippedTexts(window.get()).isEmpty(),
                         qPrintable(textfit::clippedTexts(window.get()).join('\n')));
            // Every control lies whole inside the window (none pushed past its edge).
            QWidget* central = window->centralWidget();
            for (QWidget* child : page->findChildren<QWidget*>()) {
                // Hidden widgets and those without a size take no room, so where they lie doesn't
                // matter.
                if (!child->isVisible() || child->size().isEmpty())
                    continue;
                // Positions are relative to the direct parent, so each is mapped to the central
                // widget before it is compared. In a widget 360 px wide, a control of 80 px at 300
                // ends at 379 and fails.
                const QRect place(child->mapTo(central, QPoint()), child->size());
                QVERIFY2(central->rect().contains(place),
                         qPrintable(QStringLiteral("%1 %2 at %3,%4 %5x%6 outside %7x%8")
                                        .arg(QLatin1String(child->metaObject()->className()), child->objectName())
                                        .arg(place.x()).arg(place.y()).arg(place.width()).arg(place.height())
                                        .arg(central->width()).arg(central->height())));
            }
        }
        window.reset();
        setStatisticsOption(false);
        QApplication::setFont(before);
    }

    // A larger font leaves the settings page's list as many whole rows as the default font does.
    void profileListAtThirteenPoints()
    {
        startWindow();
        // Measured rather than written as a number, since the default font and its row height
        // depend on the system.
        const int atDefault = wholeProfileRows();
        QVERIFY(atDefault > 0);
        // The second measurement has to start like the first, so window, settings and service are
        // renewed. The window goes before the service, so it doesn't see an outage. With the old
        // window kept, the list would hold sixteen rows instead of eight.
        window.reset();
        resetClientSettings();
        service = std::make_unique<lab::FakeService>();
        QVERIFY(service->listen());

        const QFont before = QApplication::font();
        // The check below may leave the function early, so the font is restored by a guard,
        // whichever way the function ends.
        const auto restoreFont = qScopeGuard([&] { QApplication::setFont(before); });
        QFont large = before;
        large.setPointSize(13);
        QApplication::setFont(large);
        startWindow();
        const int atThirteen = wholeProfileRows();
        // A failed second measurement gives -1, which is below the first result and fails here as
        // well.
        QVERIFY2(atThirteen >= atDefault,
                 qPrintable(QStringLiteral("%1 whole rows at 13 pt, %2 at the default font").arg(atThirteen).arg(atDefault)));
        // Dropped before the guard puts the old font back, so no live window is laid out again.
        window.reset();
    }

    // Leaves a picture of the authorized window and the tray for a person to look at.
    void screenshot()
    {
        // The window reads its profiles when it is built, so this one is written first. endArray()
        // stores the array's size, here 1, and sync() writes it all out for other QSettings
        // objects to find.
        QSettings settings = clientSettings();
        settings.beginGroup(QStringLiteral("20.1.652.0"));
        settings.beginWriteArray(QStringLiteral("profiles"));
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("type"), QStringLiteral("password"));
        settings.setValue(QStringLiteral("name"), QStringLiteral("Office"));
        settings.setValue(QStringLiteral("login"), QStringLiteral("alice"));
        settings.setValue(QStringLiteral("host"), QStringLiteral("gw1.corp.test"));
        settings.endArray();
        settings.endGroup();
        settings.sync();

        // The service sends its texts in the client's language, as its catalogue has them.
        std::unique_ptr<QTranslator> serviceCatalogue(
            AgentTranslator::getTranslator(qEnvironmentVariable("KAVRO_TEST_LANGUAGE")));
        // The catalogue is only asked for texts here and isn't installed in the program. Without a
        // catalogue, or without an entry in it, the English source text is used.
        const auto said = [&serviceCatalogue](const char* context, const char* text) {
            const QString translated = serviceCatalogue ? serviceCatalogue->translate(context, text) : QString();
            return translated.isEmpty() ? QString::fromLatin1(text) : translated;
        };
        startWindow();
        window->showWindow();
        service->send({{"type", "auth_state"}, {"state", 2}, {"message", said("UserSession", "Successfully authorized")}});
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        service->send({{"type", "device_state"}, {"state", 2},
                       {"message", said("ClientConnection", "Kavro Device VPN connected. %1").arg(QString()).trimmed()}});
        QTRY_VERIFY(!hostLabel()->isHidden());
        // The window is drawn where it was centred: there it differs from the desktop beside it.
        const auto drawn = [this] {
            const QRect frame = window->frameGeometry();
            const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            // Both pixels come from one grab of the screen: the middle of the window, and the left
            // edge of the screen at the same height. They are alike until the window is drawn.
            return screen.pixelColor(frame.center()) != screen.pixelColor(0, frame.center().y());
        };
        QTRY_VERIFY(drawn());

        // For the documentation: the window alone, named by language, font size and scheme.
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        // Without the variable nothing is written for the documentation. With language ru_RU, 13
        // points and the dark scheme, the file is ru_RU_13pt_dark_main_window.png.
        if (!folder.isEmpty()) {
            QString name = qEnvironmentVariable("KAVRO_TEST_LANGUAGE", QStringLiteral("en"));
            if (qEnvironmentVariableIntValue("KAVRO_TEST_FONT_PT") > 0)
                name += QStringLiteral("_%1pt").arg(qEnvironmentVariableIntValue("KAVRO_TEST_FONT_PT"));
            if (qEnvironmentVariable("KAVRO_TEST_PALETTE") == QLatin1String("dark"))
                name += QStringLiteral("_dark");
            // grab() renders the window itself, so nothing that lies over it on the screen gets
            // into the picture.
            QVERIFY(window->grab().save(QDir(folder).filePath(name + QStringLiteral("_main_window.png"))));
        }
        // The whole screen this time, so that the tray is in the picture.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // Kept in the build tree's scratch folder, wherever the test is started from.
        const QString scratch = QStringLiteral(KAVRO_BIN_DIR "/../Testing/Temporary");
        QVERIFY(QDir().mkpath(scratch));
        const QString file = QDir(scratch).absoluteFilePath(QStringLiteral("client_window.png"));
        QVERIFY(shot.save(file));
        qInfo().noquote() << "screenshot:" << file;
        // Checked after the picture is saved, so that a failure leaves something to look at.
        const QStringList clipped = textfit::clippedTexts(window.get());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
    }
};

// Sets up the process in a fixed order: environment, application, look, language, tests. Locals
// are destroyed in reverse, so the translators go before the application they are installed in,
// and the environment goes last.
int main(int argc, char** argv)
{
    ClientTestEnvironment environment;
    // Done before QApplication is created, which reads its environment while it is being built.
    // Without it the tests aren't run.
    if (!environment.prepare(true))
        return 1;
    QApplication application(argc, argv);
    // How the pictures for the documentation are drawn (tests/client_app/docs_screenshots.sh).
    if (const int points = qEnvironmentVariableIntValue("KAVRO_TEST_FONT_PT"); points > 0) {
        QFont font = QApplication::font();
        font.setPointSize(points);
        QApplication::setFont(font);
    }
    if (qEnvironmentVariable("KAVRO_TEST_PALETTE") == QLatin1String("dark")) {
        QApplication::setPalette(lab::darkPalette(QColor(0x3c, 0x3c, 0x3c)));
    }
    std::unique_ptr<QTranslator> translator;
    std::unique_ptr<QTranslator> qtTexts;
    if (const QString language = qEnvironmentVariable("KAVRO_TEST_LANGUAGE"); !language.isEmpty()) {
        translator.reset(AgentTranslator::getTranslator(language));
        // An unknown language may give no translator. The tests then run with the source texts.
        if (translator)
            AgentTranslator::installTranslator(application, translator.get());
        qtTexts = installQtCatalogue(QLocale(language));
    }
    TestMainWindow test;
    // qExec() returns the number of failed tests, which is turned into the exit code of the
    // process.
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "TestMainWindow.moc"
