/*
 * Runs the client's main window against a scripted service and checks how profiles from the
 * settings and from the administrator's JSON configuration are merged, edited, deleted and used to
 * connect. A test seeds the settings with storeEntries, calls startWindow, then drives the window
 * through its command methods or the editor's signals. Results are read back from the shown model,
 * the stored array, the requests reaching the service, or captured log messages. Seeding must come
 * before startWindow, because the window loads its profiles while it opens.
 */
#include "MainWindowFixture.h"
#include "../client_core/SettingsArrays.h"
#include "EnterCredentials.h"
#include "LogCapture.h"
#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileInfo.h"
#include "ProfilesControl.h"
#include "SavedPassword.h"
#include "TimeScale.h"
#include "TMainWnd.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
// Both storeEntries and storedEntries use this group, and it has to be the one the window itself
// reads, or seeded profiles would never appear in shownNames.
const QString VersionGroup = QStringLiteral("20.1.652.0");
// The id ties a configuration entry to a stored jsonProfilePassword entry.
// laterAutoconnectEntryWins uses the same ids on both sides to give each entry its own password.
const QString FirstId = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
const QString SecondId = QStringLiteral("{00000000-0000-0000-0000-000000000002}");

// Builds one administrator entry of type "password". The server is the same for each entry, so
// tests tell entries apart by id, name and login.
QJsonObject passwordEntry(const QString& id, const QString& name, const QString& login, bool autoselect,
                          bool autoconnect)
{
    return {{"id", id},
            {"name", name},
            {"profile_options", QJsonObject{{"autoselect", autoselect}, {"autoconnect", autoconnect}}},
            {"data", QJsonObject{{"type", "password"}, {"server", "gw1.corp.test"}, {"login", login}}}};
}
} // namespace

// The window's profile commands and the administrator's configuration at the first connection.
class TestMainWindowProfiles : public QObject, private MainWindowFixture {
    Q_OBJECT

private:
    // Replaces the window's input for the next start. The sync writes the array out before a
    // window opens its own settings object.
    static void storeEntries(const QList<QVariantMap>& entries)
    {
        QSettings settings = clientSettings();
        writeProfileArray(settings, VersionGroup, entries);
        settings.sync();
    }

    // Opens a new settings object on each call, so the result reflects what the window has saved
    // so far and not what the test seeded earlier.
    static QList<QVariantMap> storedEntries()
    {
        QSettings settings = clientSettings();
        return readProfileArray(settings, VersionGroup);
    }

    // Makes a user's own stored profile as opposed to an administrator's. The login is the name in
    // lower case, so "NoPassword" logs in as "nopassword". No password is included, which means an
    // automatic connection with such a profile cannot succeed.
    static QVariantMap ownProfile(const QString& name, const QString& host, bool autoConnect)
    {
        return {{"type", "password"}, {"name", name}, {"login", name.toLower()}, {"host", host},
                {"autoConnect", autoConnect}, {"keepPassword", false}};
    }

    // Opens the window with the service reporting state 0 and handing over the given
    // configuration, then waits until the window has taken in a settled state. Without that wait a
    // test could issue commands while the opening exchange is still running.
    void startWindow(const QJsonObject& config = {{"default_config", true}})
    {
        QVERIFY(openWindow({{"type", "auth_state"}, {"state", 0}, {"message", "Not authorized"}}, config));
        // An auto-connect profile without a password fails at once with state 1.
        QTRY_VERIFY(window->connectionStatus().authState() == States::Unauthorized || window->connectionStatus().authState() == States::Error);
    }

    // Keeps the model's order, so comparing with a list checks position as well as presence.
    QStringList shownNames() const
    {
        QStringList names;
        for (ProfileInfoBase* profile : window->profileController().shownModel()->getProfiles())
            names.append(profile->name());
        return names;
    }

private slots:
    void initTestCase()
    {
        // Done once ahead of all tests, before any value is passed to encryptAES and before a
        // window opens.
        QVERIFY(setGlobalPassword(InstallationKey));
    }

    void init() { QVERIFY(prepare()); }
    void cleanup() { release(); }

    void firstConnectWithoutConfiguration()
    {
        startWindow();
        lab::quietPeriod(100); // a window that must not show has no event to wait for
        // Two pages are the resting count. An open profile editor adds a third, so this also
        // proves that no editor was opened.
        QCOMPARE(pages()->count(), 2);
        QVERIFY(!window->isVisible());
        QVERIFY(!window->profileController().guiOptions());
    }

    // Both ways out of the first editor must lead to the same page and clear the pending profile;
    // they differ only in whether a profile is listed and stored.
    void firstProfileEditor_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("saved") << true;
        QTest::newRow("cancelled") << false;
    }

    void firstProfileEditor()
    {
        QFETCH(bool, save);
        startWindow({{"gui_client_options", QJsonObject{{"deny_create_profiles", false}}}});
        auto* editor = qobject_cast<ProfileEditor*>(pages()->currentWidget());
        // The assignment sits inside the retried condition, so editor ends up holding the page
        // found by the last successful try.
        QTRY_VERIFY((editor = qobject_cast<ProfileEditor*>(pages()->currentWidget())));
        QVERIFY(window->isVisible());
        QVERIFY(window->profileController().pendingNewProfile());

        if (save) {
            // The pending profile is filled directly and the editor's signal emitted by hand, so
            // this covers the window's handling of the result and not the editor's input fields.
            window->profileController().pendingNewProfile()->login = QStringLiteral("alice");
            window->profileController().pendingNewProfile()->setName(QStringLiteral("Office"));
            emit editor->completed(window->profileController().pendingNewProfile());
        } else {
            emit editor->canceled();
        }
        QCOMPARE(pages()->currentWidget(), window->authorizationPage());
        QVERIFY(!window->profileController().pendingNewProfile());
        QCOMPARE(shownNames(), save ? QStringList{QStringLiteral("Office")} : QStringList{});
        // The page switch above is checked at once, but the count is retried because the editor
        // page may leave the stack only after the event loop has run.
        QTRY_COMPARE(pages()->count(), 2);
        if (save)
            QCOMPARE(storedEntries().value(0).value("login").toString(), QStringLiteral("alice"));
    }

    // A stored own profile must vanish from the list when the configuration forbids own profiles,
    // even though it was marked for automatic connection, and a later save must not bring it back.
    void denyCreateProfilesDropsOwnProfiles()
    {
        storeEntries({ownProfile(QStringLiteral("Own"), QStringLiteral("own.corp.test"), true)});
        QJsonObject config{{"gui_client_options", QJsonObject{{"deny_create_profiles", true}}},
                           {"profiles", QJsonArray{passwordEntry(FirstId, "Admin", "bob", false, false)}}};
        startWindow(config);
        QTRY_COMPARE(shownNames(), QStringList{QStringLiteral("Admin")});
        QVERIFY(!window->profileController().autoConnectProfile());
        QCOMPARE(window->profileController().shownModel()->at(0)->source, CustomConfig::ProfileSource::Json);

        // Completing an edit makes the window save its list. Own profiles are stored with type
        // "password", so an entry of that type afterwards would mean the dropped one had been
        // written back.
        window->startEditor(window->profileController().shownModel()->at(0));
        auto* editor = qobject_cast<ProfileEditor*>(pages()->currentWidget());
        QVERIFY(editor);
        emit editor->completed(window->profileController().shownModel()->at(0));
        for (const QVariantMap& entry : storedEntries())
            QVERIFY2(entry.value("type").toString() != QLatin1String("password"), qPrintable(entry.value("name").toString()));
    }

    // Two configuration entries both ask for selection and automatic connection, and the second
    // must win. Each finds its password in the stored entry with the same id, so the request
    // carries "second" and "pw2", while the host comes from the configuration.
    void laterAutoconnectEntryWins()
    {
        storeEntries({{{"type", "jsonProfilePassword"}, {"id", FirstId}, {"login", "first"},
                       {"password", encryptAES(QStringLiteral("pw1"))}, {"keepPassword", true}},
                      {{"type", "jsonProfilePassword"}, {"id", SecondId}, {"login", "second"},
                       {"password", encryptAES(QStringLiteral("pw2"))}, {"keepPassword", true}}});
        QJsonObject config{{"profiles", QJsonArray{passwordEntry(FirstId, "First", "first", true, true),
                                                   passwordEntry(SecondId, "Second", "second", true, true)}}};
        startWindow(config);
        // No command is given here: the window has to send this request by itself after reading
        // the configuration.
        const auto request = waitForType(*service, QStringLiteral("authorize"));
        QVERIFY(request);
        QCOMPARE(request->value("login").toString(), QStringLiteral("second"));
        QCOMPARE(request->value("password").toString(), QStringLiteral("pw2"));
        QCOMPARE(request->value("utm_host").toString(), QStringLiteral("gw1.corp.test"));
        QCOMPARE(window->authorizationPage()->currentProfile(), window->profileController().shownModel()->at(1));
    }

    void undefinedEntrySkipped()
    {
        // Capturing starts before the window opens, since the message is logged while the
        // configuration is being read.
        lab::LogCapture log(QStringLiteral("kavroProfilesControl"));
        QJsonObject undefinedEntry = passwordEntry(FirstId, "Broken", "x", false, false);
        // Only the data part of a well-formed entry is replaced, so the unknown type is the sole
        // reason for the rejection. The entry after it must still load.
        undefinedEntry["data"] = QJsonObject{{"type", "nonsense"}};
        startWindow({{"profiles", QJsonArray{undefinedEntry, passwordEntry(SecondId, "Good", "y", false, false)}}});
        QTRY_COMPARE(shownNames(), QStringList{QStringLiteral("Good")});
        QVERIFY(log.messages(QtCriticalMsg).contains(QStringLiteral("Undefined profile from JSON config")));
    }

    void utmAddressFillsEmptyHosts()
    {
        storeEntries({ownProfile(QStringLiteral("WithHost"), QStringLiteral("own.corp.test"), false),
                      ownProfile(QStringLiteral("NoHost"), QString(), false)});
        startWindow();
        service->send({{"type", "control"}, {"subject", "utm_address"}, {"value", "gw.corp.test"}});
        // Waiting for the empty host to be filled shows that the message was handled, which makes
        // the immediate check of the untouched first host meaningful.
        QTRY_COMPARE(window->profileController().shownModel()->at(1)->host, QStringLiteral("gw.corp.test"));
        QCOMPARE(window->profileController().shownModel()->at(0)->host, QStringLiteral("own.corp.test"));
        QCOMPARE(clientSettings().value(QStringLiteral("defaultUtmHost")).toString(), QStringLiteral("gw.corp.test"));

        // The received address is also kept as the default, so a profile created later starts with
        // it.
        window->onCreateNewProfile();
        QVERIFY(window->profileController().pendingNewProfile());
        QCOMPARE(window->profileController().pendingNewProfile()->host, QStringLiteral("gw.corp.test"));
        ProfileInfoBase* pending = window->profileController().pendingNewProfile();
        // A second request while the new profile's editor is open keeps that editor's profile.
        window->onCreateNewProfile();
        QCOMPARE(window->profileController().pendingNewProfile(), pending);
    }

    // The command column selects the call: 0 authorizes, 1 deletes, anything else edits. With one
    // stored profile, index 1 is already past the end, and -1 stands for no selection.
    void invalidIndexMessages_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("text");
        QTest::newRow("authorize nothing chosen") << -1 << 0 << "Failed to start authorization: 'profile is not selected'";
        QTest::newRow("delete past the end") << 5 << 1 << "Failed to delete profile: 'incorrect profile index = '5''";
        QTest::newRow("edit past the end") << 1 << 2 << "Failed to edit profile: 'incorrect profile index = '1''";
        QTest::newRow("edit nothing chosen") << -1 << 2 << "Failed to edit profile: 'profile is not selected'";
    }

    void invalidIndexMessages()
    {
        QFETCH(int, index);
        QFETCH(int, command);
        QFETCH(QString, text);
        storeEntries({ownProfile(QStringLiteral("Only"), QStringLiteral("own.corp.test"), false)});
        startWindow();
        // The capture begins after startup because the whole message list is compared below, and a
        // balloon from the opening would break the match.
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        switch (command) {
        case 0:
            window->onStartAuthorization(index);
            break;
        case 1:
            window->onDeleteProfile(index);
            break;
        default:
            window->onLaunchEditor(index);
            break;
        }
        QCOMPARE(balloons.messages(QtDebugMsg), QStringList{QStringLiteral("showTray \"Warning\" \"%1\"").arg(text)});
        QCOMPARE(shownNames(), QStringList{QStringLiteral("Only")});
        QCOMPARE(pages()->count(), 2);
    }

    // Deleting the profile marked for automatic connection must clear that mark along with the
    // list row and the stored entry. Its own attempt has already failed for lack of a password, so
    // no session blocks the deletion.
    void deletingAutoConnectProfile()
    {
        storeEntries({ownProfile(QStringLiteral("Auto"), QStringLiteral("a.corp.test"), true),
                      ownProfile(QStringLiteral("Other"), QStringLiteral("b.corp.test"), false)});
        startWindow();
        QCOMPARE(window->profileController().autoConnectProfile(), window->profileController().shownModel()->at(0));
        window->onDeleteProfile(0);
        QVERIFY(!window->profileController().autoConnectProfile());
        QCOMPARE(shownNames(), QStringList{QStringLiteral("Other")});
        const QList<QVariantMap> stored = storedEntries();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0).value("name").toString(), QStringLiteral("Other"));
    }

    void deletionRefusedDuringSession()
    {
        storeEntries({ownProfile(QStringLiteral("Busy"), QStringLiteral("a.corp.test"), false)});
        startWindow();
        service->send({{"type", "auth_state"}, {"state", 2}, {"message", "Successfully authorized"}});
        // The refusal depends on the state the window has seen, so the deletion must wait until
        // the message has arrived.
        QTRY_COMPARE(window->connectionStatus().authState(), States::Authorized);
        lab::LogCapture balloons(QStringLiteral("kavroAgentTray"));
        window->onDeleteProfile(0);
        QCOMPARE(shownNames(), QStringList{QStringLiteral("Busy")});
        QCOMPARE(storedEntries().size(), 1);
        QCOMPARE(balloons.messages(QtDebugMsg),
                 QStringList{QStringLiteral("showTray \"Warning\" \"Failed to delete profile: 'authorization is in progress'\"")});
    }

    void editorMovesAutoConnect()
    {
        storeEntries({ownProfile(QStringLiteral("Was"), QStringLiteral("a.corp.test"), true),
                      ownProfile(QStringLiteral("Now"), QStringLiteral("b.corp.test"), false)});
        startWindow();
        ProfileInfoBase* was = window->profileController().shownModel()->at(0);
        ProfileInfoBase* now = window->profileController().shownModel()->at(1);
        window->onLaunchEditor(1);
        auto* editor = qobject_cast<ProfileEditor*>(pages()->currentWidget());
        QVERIFY(editor);
        // For a moment both profiles carry the flag. Handling completed must clear it on the other
        // one, make this the automatic profile and save both changes.
        now->autoConnect = true;
        emit editor->completed(now);
        QVERIFY(!was->autoConnect);
        QCOMPARE(window->profileController().autoConnectProfile(), now);
        // Editing an existing profile returns to the settings page, whereas finishing the first
        // profile leads to the authorization page.
        QCOMPARE(pages()->currentWidget(), window->settingsPage());
        const QList<QVariantMap> stored = storedEntries();
        QCOMPARE(stored.at(0).value("autoConnect").toBool(), false);
        QCOMPARE(stored.at(1).value("autoConnect").toBool(), true);
    }

    void credentialsAskedForMissingPassword()
    {
        storeEntries({ownProfile(QStringLiteral("NoPassword"), QStringLiteral("a.corp.test"), false)});
        startWindow();
        window->authorizationPage()->selectProfile(0);
        // Has to be called before onStartAuthorization: the zero timer is queued first and fires
        // once the event loop runs with the modal dialog open, where it can fill in or reject it.
        auto answerDialog = [](bool accept) {
            QTimer::singleShot(0, [accept] {
                auto* dialog = qobject_cast<EnterCredentials*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                if (!accept) {
                    dialog->reject();
                    return;
                }
                dialog->findChild<QLineEdit*>(QStringLiteral("loginEdit"))->setText(QStringLiteral("carol"));
                dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("typed"));
                dialog->accept();
            });
        };

        answerDialog(false);
        window->onStartAuthorization(0);
        // Cancelling the dialog must send nothing, so this waits a short time for a request that
        // should not come.
        QVERIFY(!waitForType(*service, QStringLiteral("authorize"), 300));
        QVERIFY(!window->profileController().credentialsTyped());

        answerDialog(true);
        window->onStartAuthorization(0);
        const auto request = waitForType(*service, QStringLiteral("authorize"));
        QVERIFY(request);
        // The typed login replaces the stored "nopassword" in the request.
        QCOMPARE(request->value("login").toString(), QStringLiteral("carol"));
        QCOMPARE(request->value("password").toString(), QStringLiteral("typed"));
        QVERIFY(window->profileController().credentialsTyped());

        // A failed attempt drops the typed password, so the next one asks again.
        auto* profile = dynamic_cast<ProfileInfo*>(window->profileController().shownModel()->at(0));
        QCOMPARE(window->authorizationPage()->currentProfile(), profile);
        service->send({{"type", "auth_state"}, {"state", 1}, {"message", "Wrong password"}});
        QTRY_VERIFY(profile->password.isNull());
        // Only the password is dropped after the failure; the typed login stays in the profile.
        QCOMPARE(profile->login, QStringLiteral("carol"));
    }
};

int main(int argc, char** argv)
{
    // The environment is prepared before the application object exists, and a failure ends the
    // program with code 1 without running any test.
    ClientTestEnvironment environment;
    if (!environment.prepare(false))
        return 1;
    QApplication application(argc, argv);
    TestMainWindowProfiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestMainWindowProfiles.moc"
