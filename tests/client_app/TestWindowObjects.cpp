/*
 * Exercises the connection status and the profile controller directly, with signal spies and
 * return values in place of a window. The status tests feed sequences of states and count the
 * signals that come out. The controller tests start from cleared settings, change profiles through
 * the controller, and compare its list with the number of profiles saved on disk. The settings
 * location is redirected to a temporary directory before the first test touches it.
 */
#include "ConnectionStatus.h"
#include "ProfileController.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The window's connection status and profile controller on their own, without a window.
class TestWindowObjects : public QObject {
    Q_OBJECT

    QTemporaryDir config;

    // Clears what an earlier test saved before creating the settings, so savedProfileCount counts
    // only the current test's profiles.
    QSharedPointer<AppSettings> freshSettings()
    {
        QSettings(QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent")).clear();
        return QSharedPointer<AppSettings>::create(QStringLiteral("20.1.652.0"), QSettings::UserScope);
    }

    // The default password is a null string, meaning the profile has none stored; tests pass one
    // only to check that it survives.
    static ProfileInfo* passwordProfile(const QString& name, bool keepPassword, const QString& password = QString())
    {
        auto* profile = new ProfileInfo(QStringLiteral("alice"), QStringLiteral("utm.test"), false, password,
                                        keepPassword, false);
        profile->setName(name);
        return profile;
    }

    // Reads through a separate settings object, so it sees what was saved and not the controller's
    // list. beginReadArray returns the array's size, which is 0 when nothing was written.
    static int savedProfileCount()
    {
        QSettings settings(QSettings::UserScope, QStringLiteral("Kavro"), QStringLiteral("Agent"));
        settings.beginGroup(QStringLiteral("20.1.652.0"));
        return settings.beginReadArray(QStringLiteral("profiles"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        // Must precede the first QSettings object, since Qt remembers the configuration path once
        // it has looked it up. Otherwise freshSettings would clear the user's real settings.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
        QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    }

    // A loss of the service asks for the user's attention once, however often the reconnection
    // reports it, and again only after the service was reached in between.
    void outageIsAnnouncedOnce()
    {
        ConnectionStatus status;
        QSignalSpy attention(&status, &ConnectionStatus::attentionNeeded);
        QSignalSpy failed(&status, &ConnectionStatus::sessionFailed);
        // Three losses with a connection attempt between them: each loss counts as a failed
        // session, giving 3, but attention is asked for once. Connecting alone does not count as
        // having reached the service.
        for (States state : {States::NotConnected, States::NotConnected, States::Connecting, States::NotConnected})
            status.updateState(state, QStringLiteral("lost"));
        QCOMPARE(attention.size(), 1);
        QCOMPARE(attention.first().first().toString(), QStringLiteral("lost"));
        QCOMPARE(failed.size(), 3);
        // Reaching the service rearms the announcement, so the next loss raises the count from 1
        // to 2.
        status.updateState(States::Connected, QString());
        status.updateState(States::NotConnected, QStringLiteral("lost again"));
        QCOMPARE(attention.size(), 2);
        // A failed attempt always asks for attention.
        status.updateState(States::Error, QStringLiteral("refused"));
        // Repeated errors are not merged the way losses are: two reports take the count from 2 to
        // 4.
        status.updateState(States::Error, QStringLiteral("refused"));
        QCOMPARE(attention.size(), 4);
    }

    // The same state in another language is no news; a new one is, and only the second-factor
    // state keeps a second-factor question open.
    void settledStatesAndSecondFactor()
    {
        ConnectionStatus status;
        QSignalSpy settled(&status, &ConnectionStatus::sessionSettled);
        QSignalSpy over(&status, &ConnectionStatus::secondFactorOver);
        status.updateState(States::Unauthorized, QStringLiteral("Not authorized"));
        status.updateState(States::Unauthorized, QStringLiteral("Не авторизован"));
        QCOMPARE(settled.size(), 1);
        status.updateState(States::Required2FA, QStringLiteral("2FA checking"));
        // The two Unauthorized reports each ended the question, even the one that was not news for
        // sessionSettled. Required2FA added nothing, so the count is still 2.
        QCOMPARE(over.size(), 2);
        status.updateState(States::Authorized, QStringLiteral("Authorized"));
        QCOMPARE(settled.size(), 2);
        // The signal carries the state it settled in; onSessionSettled in the controller takes the
        // same kind of value.
        QCOMPARE(settled.last().first().value<States>(), States::Authorized);
        QCOMPARE(over.size(), 3);
        QCOMPARE(status.authState(), States::Authorized);
    }

    // The states are given as plain numbers and cast in the test. In these rows the line shows
    // when a host is set and either number is 2 or more: 1 and 1 hide it, 1 and 3 show it, and an
    // empty host hides it even with 2 and 2.
    void hostLine_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("authState");
        QTest::addColumn<int>("deviceState");
        QTest::addColumn<bool>("visible");
        QTest::newRow("no host") << "" << 2 << 2 << false;
        QTest::newRow("idle sessions") << "utm" << 0 << 0 << false;
        QTest::newRow("failed user session") << "utm" << 1 << 1 << false;
        QTest::newRow("user session authorized") << "utm" << 2 << 0 << true;
        QTest::newRow("user session processing") << "utm" << 3 << 0 << true;
        QTest::newRow("second factor") << "utm" << 4 << 0 << true;
        QTest::newRow("service lost") << "utm" << 5 << 0 << true;
        QTest::newRow("device session authorized") << "utm" << 0 << 2 << true;
        QTest::newRow("device session processing") << "utm" << 1 << 3 << true;
    }

    void hostLine()
    {
        QFETCH(QString, host);
        QFETCH(int, authState);
        QFETCH(int, deviceState);
        QFETCH(bool, visible);
        ConnectionStatus status;
        QSignalSpy line(&status, &ConnectionStatus::hostLineChanged);
        status.setHost(host);
        status.updateState(States(authState), QString());
        status.setDeviceVpnState(DeviceVpnStates(deviceState));
        QCOMPARE(status.hostLineVisible(), visible);
        // Only the last signal is checked, because each of the three setters may send one. It must
        // agree with the getter and carry the host even when the line is hidden.
        QCOMPARE(line.last().at(0).toBool(), visible);
        QCOMPARE(line.last().at(1).toString(), host);
    }

    // A password typed for one attempt is forgotten when the attempt fails, and when it succeeds
    // unless the profile keeps its password; a stored password is never touched.
    void typedPasswordIsForgotten()
    {
        ProfileController profiles(freshSettings());
        ProfileInfo* keeping = passwordProfile(QStringLiteral("keeps"), true);
        ProfileInfo* forgetting = passwordProfile(QStringLiteral("forgets"), false);
        ProfileInfo* stored = passwordProfile(QStringLiteral("stored"), true, QStringLiteral("saved"));
        for (ProfileInfo* profile : {keeping, forgetting, stored})
            profiles.shownModel()->append(profile);

        // Writes the typed login and password into the profile itself and marks the attempt as
        // typed; the mark is what later allows the password to be cleared.
        profiles.useTypedCredentials(*forgetting, QStringLiteral("bob"), QStringLiteral("typed"));
        QCOMPARE(forgetting->login, QStringLiteral("bob"));
        QVERIFY(profiles.credentialsTyped());
        profiles.onSessionSettled(States::Authorized);
        QCOMPARE(forgetting->password, QString());

        // Ends the previous attempt's mark, so the next profile starts clean.
        profiles.forgetTypedCredentialsMark();
        profiles.useTypedCredentials(*keeping, QStringLiteral("bob"), QStringLiteral("typed"));
        profiles.onSessionSettled(States::Authorized);
        QCOMPARE(keeping->password, QStringLiteral("typed"));
        // Success did not end the typed state: a failure that follows still clears the password,
        // although this profile keeps passwords.
        profiles.onSessionFailed();
        QCOMPARE(keeping->password, QString());

        // A new attempt with the stored password: nothing was typed, nothing is forgotten.
        profiles.forgetTypedCredentialsMark();
        QVERIFY(!profiles.credentialsTyped());
        profiles.onSessionFailed();
        profiles.onSessionSettled(States::Authorized);
        QCOMPARE(stored->password, QStringLiteral("saved"));
    }

    void removal()
    {
        ProfileController profiles(freshSettings());
        for (const char* name : {"one", "two"})
            profiles.shownModel()->append(passwordProfile(QLatin1String(name), false));
        ProfileInfoBase* first = profiles.shownModel()->at(0);
        first->autoConnect = true;
        // Setting the flag on the profile is not enough; completing the edit is what makes the
        // controller adopt it as the automatic profile.
        profiles.completeEdit(first);
        QCOMPARE(profiles.autoConnectProfile(), first);

        // With two profiles, 2 is the first index past the end. Bad indexes are reported as such
        // and change nothing.
        QCOMPARE(profiles.removeProfile(2, States::Unauthorized), ProfileController::Removal::NoSuchProfile);
        QCOMPARE(profiles.removeProfile(-1, States::Unauthorized), ProfileController::Removal::NoSuchProfile);
        // The index is valid here, so the refusal comes from the session state alone, and the list
        // must keep both rows.
        for (States busy : {States::Authorized, States::Processing, States::Required2FA})
            QCOMPARE(profiles.removeProfile(0, busy), ProfileController::Removal::SessionActive);
        QCOMPARE(profiles.shownModel()->rowCount(), 2);

        // A failed session does not block removal. The automatic profile was the one removed, so
        // the controller must drop its pointer to it, and the saved array shrinks to one.
        QCOMPARE(profiles.removeProfile(0, States::Error), ProfileController::Removal::Removed);
        QCOMPARE(profiles.shownModel()->rowCount(), 1);
        QCOMPARE(profiles.autoConnectProfile(), nullptr);
        QCOMPARE(savedProfileCount(), 1);
    }

    // The profile being created joins the list when the editor saves it; at most one profile
    // connects automatically.
    void editing()
    {
        ProfileController profiles(freshSettings());
        profiles.shownModel()->append(passwordProfile(QStringLiteral("old"), false));
        ProfileInfoBase* old = profiles.shownModel()->at(0);
        old->autoConnect = true;
        profiles.completeEdit(old);

        ProfileInfoBase* created = profiles.beginNewProfile();
        QVERIFY(created);
        // Only one profile can be in creation at a time: a second request gives null and leaves
        // the first pending.
        QCOMPARE(profiles.beginNewProfile(), nullptr);
        created->autoConnect = true;
        // Completing the pending profile appends it after the existing one, takes the automatic
        // flag away from the old profile, ends the pending state and saves both.
        profiles.completeEdit(created);
        QCOMPARE(profiles.shownModel()->rowCount(), 2);
        QCOMPARE(profiles.shownModel()->at(1), created);
        QCOMPARE(profiles.autoConnectProfile(), created);
        QVERIFY(!old->autoConnect);
        QCOMPARE(profiles.pendingNewProfile(), nullptr);
        QCOMPARE(savedProfileCount(), 2);

        QVERIFY(profiles.beginNewProfile());
        // Cancelling discards the pending profile without adding a row, so the list still holds
        // the two from before.
        profiles.cancelEdit();
        QCOMPARE(profiles.pendingNewProfile(), nullptr);
        QCOMPARE(profiles.shownModel()->rowCount(), 2);
    }
};

// Creates a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestWindowObjects)
#include "TestWindowObjects.moc"
