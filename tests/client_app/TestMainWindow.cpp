#include "AgentTranslator.h"
#include "../client_widgets/TextFit.h"
#include "ClientTestEnvironment.h"
#include "LogCapture.h"
#include "ProfileAuthorization.h"
#include "ProfilesControl.h"
#include "TimeScale.h"
#include "TMainWnd.h"
#include "TwoFactorInput.h"

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLocalSocket>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSettings>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <memory>

// The main window against a fake service end, on an X display with a tray host.
class TestMainWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<lab::FakeService> service;
    std::unique_ptr<TMainWnd> window;

    // A window connected to the fake service, which has answered the client's opening.
    void startWindow(const QJsonObject& authState = {{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}})
    {
        window = std::make_unique<TMainWnd>();
        QVERIFY(answerOpening(*service, authState, {{"default_config", true}}));
        QTRY_COMPARE(window->authState, States(authState.value("state").toInt()));
    }

    QLabel* hostLabel() const { return window->findChild<QLabel*>(QStringLiteral("hostLabel")); }
    QPushButton* hostCopyButton() const { return window->findChild<QPushButton*>(QStringLiteral("hostCopyBtn")); }
    QStackedWidget* pages() const { return window->findChild<QStackedWidget*>(QStringLiteral("pages")); }

    void sendState(int state, const QString& message)
    {
        service->send({{"type", "auth_state"}, {"state", state}, {"message", message}});
        QTRY_COMPARE(window->authState, States(state));
    }

    void verifyCentred() const
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect frame = window->frameGeometry();
        QCOMPARE(frame.left(), (screen.left() + screen.right()) / 2 - (frame.right() - frame.left()) / 2);
        QCOMPARE(frame.top(), (screen.top() + screen.bottom()) / 2 - (frame.bottom() - frame.top()) / 2);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, lab::scaledMs(10000)));
    }

    void init()
    {
        resetClientSettings();
        service = std::make_unique<lab::FakeService>();
        QVERIFY(service->listen());
    }

    void cleanup()
    {
        window.reset();
        service.reset();
    }

    void shellAtStart()
    {
        startWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Kavro Client - v20.1.652.0"));
        QCOMPARE(window->size(), QSize(360, 380));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("companyLabel"))->text(), QStringLiteral("KAVRO CLIENT"));
        QCOMPARE(window->getApplicationFont().family(), QStringLiteral("Roboto"));
        // Drawn bold also where the system has the whole Roboto family.
        QVERIFY(QFontInfo(window->findChild<QLabel*>(QStringLiteral("companyLabel"))->font()).bold());
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("clientLogoButton"))->icon().isNull());
        QCOMPARE(pages()->count(), 2);
        QCOMPARE(pages()->currentWidget(), window->profileAuthorization.get());
        QCOMPARE(pages()->widget(1), window->profilesControl.get());
        // The window starts hidden; the tray is the client's presence.
        QVERIFY(!window->isVisible());
        QVERIFY(window->windowHidden);
        QVERIFY(hostLabel()->isHidden());
        QVERIFY(hostCopyButton()->isHidden());
    }

    void pageSwitching()
    {
        startWindow();
        window->onShowSettings();
        QCOMPARE(pages()->currentWidget(), window->profilesControl.get());
        window->onShowProfileAuthorization();
        QCOMPARE(pages()->currentWidget(), window->profileAuthorization.get());
    }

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
        QTRY_VERIFY(hostLabel()->text() == QStringLiteral("Server: ") + host
                    && int(window->deviceVpnState) == deviceState && int(window->authState) == authState);
        QCOMPARE(!hostLabel()->isHidden(), shown);
        QCOMPARE(!hostCopyButton()->isHidden(), shown);
    }

    void deviceStateWithoutValueReadsAsZero()
    {
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        service->send({{"type", "device_state"}, {"state", 2}});
        QTRY_VERIFY(!hostLabel()->isHidden());
        service->send({{"type", "device_state"}, {"message", "no state"}});
        QTRY_VERIFY(hostLabel()->isHidden());
        QCOMPARE(window->deviceVpnState, DeviceVpnStates::Unauthorized);
    }

    void hostCopy()
    {
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        QTRY_COMPARE(hostLabel()->text(), QStringLiteral("Server: gw1.corp.test"));
        const QImage normal = hostCopyButton()->icon().pixmap(16, 16).toImage();
        hostCopyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Server: gw1.corp.test"));
        QVERIFY(hostCopyButton()->icon().pixmap(16, 16).toImage() != normal);
    }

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
        window->onMessageFromPipeServer(QJsonDocument::fromJson(message).object());
        QCOMPARE(window->isVisible(), shows);
        QCOMPARE(window->windowHidden, !shows);
    }

    void handOverThroughPipeServer()
    {
        startWindow();
        QLocalSocket second;
        second.connectToServer(PipeServer::userServerName(QStringLiteral("KavroPipeServer")));
        QVERIFY(second.waitForConnected(lab::scaledMs(5000)));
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
        QVERIFY(!window->windowHidden);
        window->onChangeVisibility();
        QVERIFY(!window->isVisible());
        QVERIFY(window->windowHidden);
        window->onShowRequest();
        window->close();
        QVERIFY(window->windowHidden);
        QVERIFY(!window->isVisible());
    }

    void serviceGoneWhileClosed()
    {
        startWindow();
        QVERIFY(!window->isVisible());
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        service->dropClient();
        QTRY_VERIFY(window->isVisible());
        verifyCentred();
        QCOMPARE(window->authState, States::NotConnected);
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
        QSignalSpy states(window->authorization.data(), &Authorization::updateState);
        const auto outageReports = [&states] {
            return std::count_if(states.cbegin(), states.cend(), [](const QList<QVariant>& report) {
                return report.at(0).value<States>() == States::NotConnected;
            });
        };
        service->close();
        QTRY_VERIFY(window->isVisible());
        window->close();
        // Two more failed attempts to reach the service, 5 s apart.
        QTRY_VERIFY_WITH_TIMEOUT(outageReports() >= 4, lab::scaledMs(20000));
        QVERIFY(!window->isVisible());
        QCOMPARE(balloons.messages(QtDebugMsg).count(warning), 1);

        // The service comes back, then goes away again: a new outage.
        QVERIFY(service->listen());
        QVERIFY(service->waitForClient(20000));
        QVERIFY(answerOpening(*service, {{"type", "auth_state"}, {"state", 0}, {"message", "x"}}, {{"default_config", true}}));
        QTRY_COMPARE(window->authState, States::Unauthorized);
        QVERIFY(!window->isVisible());
        service->dropClient();
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(balloons.messages(QtDebugMsg).count(warning), 2);
    }

    void informationBalloonOnlyWhileShown()
    {
        startWindow();
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        sendState(2, QStringLiteral("Successfully authorized"));
        QVERIFY(!balloons.messages(QtDebugMsg).join('\n').contains(QStringLiteral("showTray")));
        window->showWindow();
        sendState(0, QStringLiteral("Not authorized"));
        QVERIFY(balloons.messages(QtDebugMsg).contains(QStringLiteral("showTray \"Information\" \"Not authorized\"")));
    }

    void controlShowsWindow()
    {
        startWindow();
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
        TwoFactorInput* panel = window->twoFactorInput.get();
        QTRY_VERIFY(panel->isVisible());
        QVERIFY(!window->isEnabled());
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("Enter the code from the SMS"));
        QCOMPARE(window->authState, States::Required2FA);

        {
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
        const qsizetype before = service->received.size();
        window->onConfirm2FACredits(QStringLiteral("123456"));
        QVERIFY(!panel->isVisible());
        QVERIFY(window->isEnabled());
        const auto code = waitForType(*service, QStringLiteral("2fa_code"), 5000, before);
        QVERIFY(code);
        QCOMPARE(code->value("2fa_code").toString(), QStringLiteral("123456"));

        service->send({{"type", "control"}, {"subject", "2fa_required"}, {"value", "initial"},
                       {"payload", QJsonObject{{"message", "once more"}}}});
        QTRY_VERIFY(panel->isVisible());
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
        TwoFactorInput* panel = window->twoFactorInput.get();
        QTRY_VERIFY(panel->isVisible());
        QVERIFY(window->isVisible());
        QVERIFY(!window->windowHidden);
        verifyCentred();
        // The panel lies across the window, not at the screen's corner.
        QVERIFY2(window->frameGeometry().contains(panel->geometry()),
                 qPrintable(QStringLiteral("panel %1,%2 %3x%4 outside the window")
                                .arg(panel->x()).arg(panel->y()).arg(panel->width()).arg(panel->height())));
    }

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
        window->onAuthControlMsg(subject, value);
        QCOMPARE(log.messages(QtCriticalMsg), QStringList{logged});
        QVERIFY(!window->isVisible());
        QVERIFY(window->isEnabled());
        QVERIFY(!window->twoFactorInput->isVisible());
    }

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
        scheme.setColor(QPalette::Button, QColor(1, 2, 3));
        QApplication::setPalette(scheme);

        TMainWnd::checkColorScheme();
        const QPalette result = QApplication::palette();
        QApplication::setPalette(original);
        const QColor expected = dark ? QColor(0x70, 0x70, 0x70) : QColor(1, 2, 3);
        QCOMPARE(result.color(QPalette::Active, QPalette::Button), expected);
        QCOMPARE(result.color(QPalette::Disabled, QPalette::Button), expected);
    }

    void russianHostPrefix()
    {
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(QStringLiteral("ru_RU")));
        QVERIFY(translator);
        QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        startWindow();
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        QTRY_COMPARE(hostLabel()->text(), QStringLiteral("Сервер: gw1.corp.test"));
        hostCopyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Сервер: gw1.corp.test"));
        // The Russian texts of the window and both pages fit where they are drawn.
        service->send({{"type", "device_state"}, {"state", 2}, {"message", "Device VPN connected"}});
        sendState(2, QStringLiteral("Успешно авторизован"));
        window->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get(), lab::scaledMs(5000)));
        for (QWidget* page : {static_cast<QWidget*>(window->profileAuthorization.get()),
                              static_cast<QWidget*>(window->profilesControl.get())}) {
            pages()->setCurrentWidget(page);
            QTest::qWait(50);
            const QStringList clipped = textfit::clippedTexts(window.get());
            QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
        }
        window.reset();
        QCoreApplication::removeTranslator(translator.get());
    }

    // Leaves a picture of the authorized window and the tray for a person to look at.
    void screenshot()
    {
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

        startWindow();
        window->showWindow();
        service->send({{"type", "auth_state"}, {"state", 2}, {"message", "Successfully authorized"}});
        service->send({{"type", "auth_server"}, {"message", "gw1.corp.test"}});
        service->send({{"type", "device_state"}, {"state", 2}, {"message", "Device VPN connected"}});
        QTRY_VERIFY(!hostLabel()->isHidden());
        QTest::qWait(300);

        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QString file = QDir::current().absoluteFilePath(QStringLiteral("client_window.png"));
        QVERIFY(shot.save(file));
        qInfo().noquote() << "screenshot:" << file;
        // The window is drawn where it was centred, and the tray host holds the authorized picture.
        const QRect frame = window->frameGeometry();
        QVERIFY(shot.pixelColor(frame.center()) != shot.pixelColor(0, frame.center().y()));
        const QStringList clipped = textfit::clippedTexts(window.get());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
    }
};

int main(int argc, char** argv)
{
    ClientTestEnvironment environment;
    if (!environment.prepare(true))
        return 1;
    QApplication application(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestMainWindow.moc"
