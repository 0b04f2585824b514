#include "Prerequisite.h"
#include "ClientTestEnvironment.h"
#include "TimeScale.h"
#include "ProfileInfoBase.h"
#include "TMainWnd.h"
#include "../client_core/SilentSecretService.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QMenu>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
bool sessionReady = false;
} // namespace

// The window and the tray beside a credential store that does not answer: the client must not
// wait for the store before it is usable.
class TestSilentKeyStore : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<silent_secrets::SilentSecretService> store;
    std::unique_ptr<lab::FakeService> service;

    static QAction* trayEntry(const QString& text)
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget))
                for (QAction* action : menu->actions())
                    if (action->text() == text)
                        return action;
        return nullptr;
    }

    static void storeOneProfile()
    {
        resetClientSettings();
        QSettings settings = clientSettings();
        settings.beginGroup(QLatin1String(TMainWnd::ClientVersion));
        settings.beginWriteArray(QStringLiteral("profiles"));
        settings.setArrayIndex(0);
        settings.setValue(QStringLiteral("type"), QStringLiteral("password"));
        settings.setValue(QStringLiteral("name"), QStringLiteral("Office"));
        settings.setValue(QStringLiteral("login"), QStringLiteral("alice"));
        settings.setValue(QStringLiteral("host"), QStringLiteral("gw.corp.test"));
        settings.endArray();
        settings.endGroup();
        settings.sync();
    }

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(sessionReady, "a private D-Bus session (dbus-run-session)");
        QVERIFY(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, lab::scaledMs(10000)));
    }

    void init()
    {
        storeOneProfile();
        // A connection of its own, so that the client's requests cross the bus to it.
        static int serial = 0;
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent%1").arg(++serial)));
        QVERIFY(bus->isConnected());
        store = std::make_unique<silent_secrets::SilentSecretService>(*bus);
        QVERIFY(store->serve());
        service = std::make_unique<lab::FakeService>();
        QVERIFY(service->listen());
    }

    void cleanup()
    {
        service.reset();
        store.reset();
        const QString name = bus->name();
        bus.reset();
        QDBusConnection::disconnectFromBus(name);
    }

    void windowWorksAndProfilesFollowTheKey()
    {
        TMainWnd window;
        // The window was built while the store's request is still unanswered.
        QVERIFY(!window.profileController().isLoaded());
        QTRY_VERIFY(store->received > 0);
        QVERIFY(answerOpening(*service, {{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}},
                              {{"default_config", true}}));

        QAction* show = trayEntry(QStringLiteral("Show"));
        QVERIFY(show);
        show->trigger();
        QTRY_VERIFY(window.isVisible());
        // No command that saves the profile list before the stored profiles are in.
        QVERIFY(!window.findChild<QStackedWidget*>(QStringLiteral("pages"))->isEnabled());
        QVERIFY(!window.profileController().isLoaded());

        // The store answers at last (with an error: the key then comes from the settings).
        store->answerFromNowOn();
        QTRY_VERIFY(window.profileController().isLoaded());
        QCOMPARE(window.profileController().shownModel()->rowCount(), 1);
        QCOMPARE(window.profileController().shownModel()->getProfiles().first()->name(), QStringLiteral("Office"));
        QVERIFY(window.findChild<QStackedWidget*>(QStringLiteral("pages"))->isEnabled());
    }

    void trayQuitEndsTheRunAtOnce()
    {
        TMainWnd window;
        QTRY_VERIFY(store->received > 0);
        QAction* quit = trayEntry(QStringLiteral("Quit"));
        QVERIFY(quit);
        QTimer::singleShot(0, quit, &QAction::trigger);
        // A generous bound for the wait: the store would hold the run for many seconds.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        watchdog.start(1000);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!window.profileController().isLoaded());
    }
};

int main(int argc, char** argv)
{
    sessionReady = silent_secrets::enterPrivateSession(argc, argv, true);
    return runWindowTestOnOwnBus<TestSilentKeyStore>(sessionReady, argc, argv);
}

#include "TestSilentKeyStore.moc"
