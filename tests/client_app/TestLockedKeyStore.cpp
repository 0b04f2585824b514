#include "Prerequisite.h"
#include "AgentTranslator.h"
#include "ClientTestEnvironment.h"
#include "../client_core/KeyringPrompter.h"
#include "../client_core/SessionKeyring.h"
#include "../client_core/SettingsArrays.h"
#include "InstallationKeyStore.h"
#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileInfo.h"
#include "SecretServiceSession.h"
#include "TimeScale.h"
#include "TMainWnd.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTranslator>
#include <memory>

namespace {
bool sessionReady = false;
constexpr const char* ChildMark = "KAVRO_TEST_LOCKED_KEY_STORE_CHILD";
// "saved-pw" in the saved form of the key InstallationKey (made with openssl enc): the test must
// not set the key in this process, since the client's absence of a key is what is tested.
const QString SavedPassword = QStringLiteral("Dw4NDAsKCQgHBgUEAwIBANGDwTD2IJxtCOjz77uTcDo=");
} // namespace

// The client beside a locked keyring: it waits at the unlock prompt and says so, says why a saved
// password is asked for once the prompt is dismissed, and uses the store once another program
// unlocks it.
class TestLockedKeyStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        KAVRO_REQUIRE(sessionReady, "a Secret Service of the test's own (dbus-run-session, gnome-keyring-daemon)");
    }

    void lockedStoreOnTheMainPage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("locked");
        QTest::newRow("en") << QString() << QStringLiteral("Waiting for the credential store to be unlocked...")
                            << QStringLiteral("The credential store is locked: the saved password cannot be read, "
                                              "so it is asked for.");
        QTest::newRow("ru") << QStringLiteral("ru_RU")
                            << QStringLiteral("Ожидание разблокировки хранилища учётных данных...")
                            << QStringLiteral("Хранилище учётных данных заблокировано: сохранённый пароль не удаётся "
                                              "прочитать, поэтому он запрашивается.");
    }

    void lockedStoreOnTheMainPage()
    {
        // The key for saved passwords is process-wide: each row starts a process without one.
        if (!qEnvironmentVariableIsSet(ChildMark)) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QLatin1String(ChildMark), QStringLiteral("1"));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("lockedStoreOnTheMainPage:%1").arg(QLatin1String(QTest::currentDataTag()))});
            QVERIFY(child.waitForFinished(lab::scaledMs(100000)));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            return;
        }
        QFETCH(QString, language);
        QFETCH(QString, waiting);
        QFETCH(QString, locked);
        std::unique_ptr<QTranslator> translator;
        if (!language.isEmpty()) {
            translator.reset(AgentTranslator::getTranslator(language));
            QVERIFY(translator);
            QVERIFY(AgentTranslator::installTranslator(*qApp, translator.get()));
        }

        // The store holds the key of the saved password, and is locked.
        resetClientSettings();
        QSettings settings = clientSettings();
        settings.remove(QStringLiteral("userPayload"));
        writeProfileArray(settings, QLatin1String(TMainWnd::ClientVersion),
                          {{{"type", "password"}, {"name", "Office"}, {"login", "alice"}, {"host", "gw.corp.test"},
                            {"password", SavedPassword}, {"keepPassword", true}}});
        settings.sync();
        QVERIFY(!keyring::isLocked() || keyring::unlock());
        QCOMPARE(InstallationKeyStore().write(InstallationKey), InstallationKeyStore::Result::Ok);
        QVERIFY(keyring::lock());
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("prompter"));
        KeyringPrompter prompter(bus);
        QString error;
        QVERIFY2(prompter.serve(&error), qPrintable(error));
        lab::FakeService service;
        QVERIFY(service.listen());

        TMainWnd window;
        QVERIFY(answerOpening(service, {{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}},
                              {{"default_config", true}}));
        auto* page = window.authorizationPage();
        auto* note = page->findChild<QLabel*>(QStringLiteral("credentialStoreNote"));
        QVERIFY(note);

        // At the unlock prompt the page says what it waits for.
        QTRY_VERIFY_WITH_TIMEOUT(prompter.isPrompting(), lab::scaledMs(10000));
        QTRY_VERIFY(!note->isHidden());
        QCOMPARE(note->text(), waiting);
        QVERIFY(!window.profileController().isLoaded());

        // Dismissed: the saved password is asked for, and the page says why.
        QVERIFY(prompter.cancel());
        QTRY_VERIFY_WITH_TIMEOUT(window.profileController().isLoaded(), lab::scaledMs(10000));
        auto* profile = dynamic_cast<ProfileInfo*>(window.profileController().shownModel()->at(0));
        QVERIFY(profile);
        QVERIFY(profile->password.isEmpty());
        page->selectProfile(0);
        QTRY_COMPARE(note->text(), locked);
        QVERIFY(!note->isHidden());
        // The editor cannot keep a password either.
        window.onLaunchEditor(0);
        auto* editor = qobject_cast<ProfileEditor*>(window.findChild<QStackedWidget*>(QStringLiteral("pages"))->currentWidget());
        QVERIFY(editor);
        QVERIFY(!editor->findChild<QLabel*>(QStringLiteral("keepPasswordNote"))->isHidden());
        editor->findChild<QPushButton*>(QStringLiteral("cancelBtn"))->click();

        // Another program unlocks the store: the saved password is read, nothing is asked again.
        QVERIFY(keyring::unlock());
        QTRY_COMPARE_WITH_TIMEOUT(profile->password, QStringLiteral("saved-pw"), lab::scaledMs(10000));
        QTRY_VERIFY(note->isHidden());
        QCOMPARE(prompter.prompts(), 1);
        window.onLaunchEditor(0);
        editor = qobject_cast<ProfileEditor*>(window.findChild<QStackedWidget*>(QStringLiteral("pages"))->currentWidget());
        QVERIFY(editor);
        QVERIFY(editor->findChild<QLabel*>(QStringLiteral("keepPasswordNote"))->isHidden());
        QCOMPARE(editor->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->text(), QStringLiteral("saved-pw"));
    }
};

int main(int argc, char** argv)
{
    sessionReady = lab::enterSecretServiceSession(argc, argv, true);
    return runWindowTestOnOwnBus<TestLockedKeyStore>(sessionReady, argc, argv);
}

#include "TestLockedKeyStore.moc"
