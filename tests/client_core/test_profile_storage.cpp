/*
 * Checks how stored profiles and the key that encrypts their passwords survive first starts,
 * upgrades, a locked keyring and a missing one. Each test prepares a settings file and a key store
 * item, calls onFirstLaunching() to settle the key, then loads the profiles as the main window
 * would and compares both the models and what was written back. The order matters because the
 * encryption key is global to the process: it must be set before a password is encrypted or read.
 * Tests therefore switch to a different key after preparing data, so that only a key found by the
 * storage can decrypt it.
 */
#include "LogCapture.h"
#include "Prerequisite.h"
#include "ProfileStorage.h"
#include "SavedPassword.h"
#include "SecretServiceSession.h"
#include "SettingsArrays.h"
#include "SSOProfileInfo.h"
#include "TimeScale.h"

#include "SessionKeyring.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {

bool sessionReady = false;
// Names the settings group of the running version, which is where the profiles are loaded from and
// written back to.
const QString Current = QString::fromLatin1(ProfileStorage::CurrentVersion);

// The Kerberos identity of the logged-in user, as the test says.
class FixedIdentity : public SSOAuthorization {
public:
    FixedIdentity(QString user, QString domain)
        : user(std::move(user))
        , domain(std::move(domain))
    {
    }
    // An empty user stands for nobody logged in: the outputs are still set, but the result is
    // false.
    bool getActiveSSOProfile(QString& u, QString& d) override
    {
        u = user;
        d = domain;
        return !user.isEmpty();
    }

protected:
    // Loading profiles asks only who is logged in, so a request for a token has nothing to offer
    // and fails.
    int genTokenInternal(const QString&, QString&, QString&) override { return Failed; }
    int genFirstToken(const QString&, QString&, QString&) override { return Failed; }
    void cleanup() override {}

private:
    QString user;
    QString domain;
};

// What the main window keeps after loading its stored profiles.
struct Loaded {
    ProfilesListModel shown;
    ProfilesListModel hidden;
    QHash<QString, JsonProfileCredentials> credentials;
    // Points at one of the profiles in shown and does not own it, so it is valid only as long as
    // that model keeps the profile.
    ProfileInfoBase* autoConnect = nullptr;

    void load(ProfileStorage& storage, SSOAuthorization& identity)
    {
        storage.getProfilesFromSettings(shown, hidden, credentials, autoConnect, &identity);
    }
};

// Makes a key of the length the storage accepts, 32 bytes, as base64 text of 44 characters.
// Different fill characters give different keys.
QString newKey(char fill)
{
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

QStringList names(const ProfilesListModel& model)
{
    QStringList result;
    for (const ProfileInfoBase* profile : model.getProfiles())
        result << profile->name();
    return result;
}

} // namespace

class TestProfileStorage : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;
    // Counted up in init(), so each test function and data row gets a key store item that no
    // earlier one has written to.
    int serviceNumber = 0;
    std::unique_ptr<InstallationKeyStore> store;
    std::unique_ptr<AppSettings> settings;

    // A settings file with a password saved under `key` in the group `group`.
    void saveOldPassword(const QString& key, const QString& group)
    {
        // encryptAES() below works with the global key, so the key has to be in place before the
        // array is built.
        QVERIFY(setGlobalPassword(key));
        writeProfileArray(settings->get(), group,
                   {{{"type", "password"}, {"login", "bob"}, {"host", "utm1"}, {"name", "Office"},
                     {"password", encryptAES(QStringLiteral("secret"))}, {"keepPassword", true}}});
        // Forget the key again, as a fresh process would.
        QVERIFY(setGlobalPassword(newKey('z')));
    }

    // An empty text covers both a missing key and a store that cannot be read; tests that need the
    // difference ask the store itself.
    QString storedKey()
    {
        QString key;
        return store->read(key) == InstallationKeyStore::Result::Ok ? key : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(configHome.isValid());
        // Must happen before the first settings object exists, since QSettings takes its paths
        // from the environment. The user's real profiles are then neither read nor cleared by the
        // tests.
        qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
        // Points the system-wide lookup into the temporary directory too, so settings installed on
        // the machine cannot leak in.
        qputenv("XDG_CONFIG_DIRS", configHome.filePath(QStringLiteral("system")).toLocal8Bit());
    }

    void init()
    {
        KAVRO_REQUIRE(sessionReady || lab::withoutSecretService(), "no Secret Service for the test (dbus-run-session, gnome-keyring-daemon)");
        store = std::make_unique<InstallationKeyStore>(
            QStringLiteral("Kavro Test %1 %2").arg(getpid()).arg(++serviceNumber));
        settings = std::make_unique<AppSettings>(Current, QSettings::UserScope);
        // Without this, a value absent from the user's file could still be found in a more general
        // one, and the checks that a setting is gone would mean nothing.
        settings->get().setFallbacksEnabled(false);
        // All tests open the same file, so whatever the previous one saved is dropped here.
        settings->get().clear();
    }

    void newInstallationMakesAKeyAndCopiesNothing()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        // An empty group name means the array at the top level of the file, outside any version's
        // group.
        writeProfileArray(settings->get(), QString(), {{{"type", "password"}, {"login", "old"}}});
        writeProfileArray(settings->get(), QStringLiteral("20.1.3.7"), {{{"type", "password"}, {"login", "older"}}});
        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        const QString key = storedKey();
        QCOMPARE(QByteArray::fromBase64(key.toLatin1()).size(), 32);
        QCOMPARE(settings->get().value(QStringLiteral("NotFirstLaunching")).toString(), QStringLiteral("yes"));
        QVERIFY(settings->isCurrentProfilesEmpty());
        QVERIFY(readProfileArray(settings->get(), QString()).isEmpty());
        QVERIFY(!settings->get().contains(QStringLiteral("userPayload")));
        // Passwords saved now are read back under the stored key.
        const QString saved = encryptAES(QStringLiteral("pw"));
        // The password above was encrypted under whatever key the first launch had set. Setting
        // the stored key explicitly and decrypting with it proves that both are the same.
        QVERIFY(setGlobalPassword(key));
        QCOMPARE(decryptAES(saved), QStringLiteral("pw"));
    }

    void keyOfAnEarlierInstallationMovesIntoTheStore()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        const QString key = newKey('a');
        // Leaves another key active in the process, so the password can be read at the end only if
        // the first launch activates the key from userPayload.
        saveOldPassword(key, QStringLiteral("20.1.3.7"));
        settings->get().setValue(QStringLiteral("userPayload"), key);

        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        QCOMPARE(storedKey(), key);
        QVERIFY(!settings->get().contains(QStringLiteral("userPayload")));
        // The older version's group is copied and not moved: both groups hold the same array
        // afterwards.
        QCOMPARE(readProfileArray(settings->get(), Current), readProfileArray(settings->get(), QStringLiteral("20.1.3.7")));

        Loaded loaded;
        FixedIdentity nobody({}, {});
        loaded.load(storage, nobody);
        QCOMPARE(names(loaded.shown), QStringList{"Office"});
        QCOMPARE(static_cast<ProfileInfo*>(loaded.shown.at(0))->password, QStringLiteral("secret"));
        QCOMPARE(loaded.shown.at(0)->source, CustomConfig::ProfileSource::User);
    }

    void storedKeyWinsAndNewestOlderVersionIsCopied()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        const QString key = newKey('b');
        QCOMPARE(store->write(key), InstallationKeyStore::Result::Ok);
        // A second key that differs from the stored one. It must lose, and its setting must
        // disappear all the same.
        settings->get().setValue(QStringLiteral("userPayload"), newKey('c'));
        for (const char* group : {"19.0", "20.1.100", "21.0"})
            writeProfileArray(settings->get(), QString::fromLatin1(group),
                       {{{"type", "password"}, {"login", QString::fromLatin1(group)}}});

        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        QCOMPARE(storedKey(), key);
        QVERIFY(!settings->get().contains(QStringLiteral("userPayload")));
        // Of the three groups, 21.0 is passed over because it is newer than the running version,
        // and 20.1.100 is preferred to 19.0. Each login repeats its group's name, which shows the
        // origin of the copy.
        QCOMPARE(readProfileArray(settings->get(), Current).value(0).value("login").toString(), QStringLiteral("20.1.100"));
    }

    void keyOfTheWrongLengthStartsANewInstallation()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        // Valid base64, but it decodes to 16 bytes instead of 32. The storage discards it, makes a
        // new key and copies no profiles from the older version.
        settings->get().setValue(QStringLiteral("userPayload"), QString::fromLatin1(QByteArray(16, 'x').toBase64()));
        writeProfileArray(settings->get(), QStringLiteral("20.1.3.7"), {{{"type", "password"}, {"login", "older"}}});
        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        QCOMPARE(QByteArray::fromBase64(storedKey().toLatin1()).size(), 32);
        QVERIFY(!settings->get().contains(QStringLiteral("userPayload")));
        QVERIFY(settings->isCurrentProfilesEmpty());
    }

    void profilesAreSortedMergedAndWrittenBack()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        settings->get().setValue(QStringLiteral("defaultUtmHost"), QStringLiteral("default.utm"));
        // A single sign-on entry of a different realm than the one alice is logged in to. It is
        // kept out of the visible list but has to survive the rewrite with all its fields, which
        // is why the whole map is compared later.
        const QVariantMap otherSso{{"type", "sso"},      {"login", "carol"},       {"host", "utm3"},
                                   {"autoConnect", true}, {"dcDomain", "OTHER.REALM"}, {"name", "carol@OTHER.REALM"}};
        writeProfileArray(settings->get(), Current,
                   {{{"type", "password"}, {"login", "bob"}, {"host", "utm1"}, {"autoConnect", true}, {"name", "First"}},
                    {{"type", "password"}, {"login", "eve"}, {"host", "utm2"}, {"autoConnect", true}, {"name", "Second"}},
                    {{"type", "sso"}, {"login", "alice"}, {"host", "sso.utm"}, {"autoConnect", false},
                     {"dcDomain", "TEST.LOCAL"}, {"name", "Kerberos"}},
                    otherSso,
                    {{"type", "jsonProfilePassword"}, {"login", "j1"}, {"password", "p1"}, {"keepPassword", true}, {"id", "A"}},
                    {{"type", "jsonProfilePassword"}, {"login", "j2"}, {"password", "p2"}, {"id", "A"}},
                    {{"type", "jsonProfilePassword"}, {"login", "j3"}, {"id", ""}},
                    {{"type", "Password"}, {"login", "case"}}});

        Loaded loaded;
        // An entry left from before must be gone after loading, because the credentials are
        // replaced and not added to.
        loaded.credentials.insert(QStringLiteral("stale"), {});
        FixedIdentity alice(QStringLiteral("alice"), QStringLiteral("TEST.LOCAL"));
        // Has to exist before the load, as the two messages are logged while the entries are being
        // read.
        lab::LogCapture log(QStringLiteral("kavroApp"));
        loaded.load(storage, alice);

        // The second entry with id A and the one with an empty id are each reported and dropped.
        // The entry of type "Password" is dropped without a critical message; types are matched by
        // exact case.
        QCOMPARE(log.messages(QtCriticalMsg), (QStringList{"A already exists", "Json profile id is empty"}));
        QCOMPARE(names(loaded.shown), (QStringList{"First", "Second", "Kerberos"}));
        QCOMPARE(names(loaded.hidden), QStringList{"carol@OTHER.REALM"});
        // Two password profiles ask to connect automatically, and only the first in the list keeps
        // the flag. The second loses it in memory and, as checked below, in the settings.
        QCOMPARE(loaded.autoConnect, loaded.shown.at(0));
        QVERIFY(!loaded.shown.at(1)->autoConnect);
        const auto* identity = dynamic_cast<SSOProfileInfo*>(loaded.shown.at(2));
        QVERIFY(identity);
        // The saved entry matches alice's login and realm, so its host, name and flag are used and
        // the default host is not.
        QCOMPARE(identity->host, QStringLiteral("sso.utm"));
        QVERIFY(!identity->autoConnect);
        QCOMPARE(loaded.credentials.keys(), QStringList{"A"});
        QCOMPARE(loaded.credentials.value(QStringLiteral("A")).login, QStringLiteral("j1"));

        const QList<QVariantMap> saved = readProfileArray(settings->get(), Current);
        // Eight entries went in: the two password profiles, alice's, carol's and the first JSON
        // profile with id A come back out, in that order. The JSON profile's password is written
        // as it was read, p1.
        QCOMPARE(saved.size(), 5);
        QCOMPARE(saved.at(1).value("autoConnect").toBool(), false);
        QCOMPARE(saved.at(2).value("login").toString(), QStringLiteral("alice"));
        QCOMPARE(saved.at(3), otherSso);
        QCOMPARE(saved.at(4).value("id").toString(), QStringLiteral("A"));
        QCOMPARE(saved.at(4).value("password").toString(), QStringLiteral("p1"));
    }

    void identityWithoutEntryUsesTheDefaultHost()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        settings->get().setValue(QStringLiteral("defaultUtmHost"), QStringLiteral("default.utm"));
        Loaded loaded;
        FixedIdentity alice(QStringLiteral("alice"), QStringLiteral("TEST.LOCAL"));
        loaded.load(storage, alice);
        // With no saved entry for the logged-in user, one is made up from the identity and named
        // user@REALM. As the connection check below shows, it is also the one to connect
        // automatically.
        QCOMPARE(names(loaded.shown), QStringList{"alice@TEST.LOCAL"});
        QCOMPARE(loaded.shown.at(0)->host, QStringLiteral("default.utm"));
        QCOMPARE(loaded.autoConnect, loaded.shown.at(0));
    }

    void legacyProfileIsImportedOnce_data()
    {
        QTest::addColumn<QString>("savePassword");
        QTest::addColumn<bool>("keep");
        QTest::newRow("kept") << "enabled" << true;
        // The old setting is compared by exact case, so "Enabled" does not count as a wish to keep
        // the password.
        QTest::newRow("not kept") << "Enabled" << false;
    }

    void legacyProfileIsImportedOnce()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        QFETCH(QString, savePassword);
        QFETCH(bool, keep);
        ProfileStorage storage(*settings, *store);
        QVERIFY(storage.onFirstLaunching());
        settings->get().setValue(QStringLiteral("login"), QStringLiteral("old"));
        settings->get().setValue(QStringLiteral("UtmAddress"), QStringLiteral("old.utm"));
        settings->get().setValue(QStringLiteral("savePassword"), savePassword);
        settings->get().setValue(QStringLiteral("autoAuthorization"), QStringLiteral("enabled"));
        // Without a Kerberos identity no single sign-on profile is added, so the one row counted
        // below can only be the imported one.
        FixedIdentity nobody({}, {});
        // The first pass imports from the old settings and sets legacyProfileImported. The second
        // finds those settings still present but must take the profile from the saved array.
        for (int start = 0; start < 2; ++start) {
            Loaded loaded;
            loaded.load(storage, nobody);
            QCOMPARE(loaded.shown.rowCount(), 1);
            const auto* legacy = dynamic_cast<ProfileInfo*>(loaded.shown.at(0));
            QVERIFY(legacy);
            QCOMPARE(legacy->login, QStringLiteral("old"));
            QCOMPARE(legacy->host, QStringLiteral("old.utm"));
            QVERIFY(legacy->autoConnect);
            QCOMPARE(legacy->keepPassword, keep);
            // The old settings hold no password here, so the profile starts with an empty one even
            // when it is marked to be kept.
            QVERIFY(legacy->password.isEmpty());
            QVERIFY(settings->get().value(QStringLiteral("legacyProfileImported")).toBool());
        }
        // The second start read the saved profile and did not import a second one.
        QCOMPARE(readProfileArray(settings->get(), Current).size(), 1);
    }

    void lockedStoreKeepsTheKeyAndEverySavedPassword()
    {
        if (lab::withoutSecretService())
            QSKIP("child run");
        const QString key = newKey('f');
        QCOMPARE(store->write(key), InstallationKeyStore::Result::Ok);
        // Needed for the encryptAES() calls in the array below, so that the passwords are saved
        // under the same key the store holds.
        QVERIFY(setGlobalPassword(key));
        writeProfileArray(settings->get(), Current,
                          {{{"type", "password"}, {"login", "bob"}, {"host", "utm1"}, {"name", "Office"},
                            {"password", encryptAES(QStringLiteral("first"))}, {"keepPassword", true}},
                           {{"type", "password"}, {"login", "eve"}, {"host", "utm2"}, {"name", "Lab"},
                            {"password", encryptAES(QStringLiteral("second"))}, {"keepPassword", true}},
                           {{"type", "password"}, {"login", "tom"}, {"host", "utm3"}, {"name", "Home"},
                            {"password", encryptAES(QStringLiteral("third"))}, {"keepPassword", true}}});
        const QList<QVariantMap> before = readProfileArray(settings->get(), Current);
        // A fresh process knows no key until the store gives it one.
        QVERIFY(setGlobalPassword(newKey('z')));
        QVERIFY(keyring::lock());

        // A locked store is not an empty one: no new key, nothing rewritten.
        ProfileStorage locked(*settings, *store);
        // The return value tells that no key could be settled. NotFirstLaunching stays unset, so a
        // later start with the store open goes through the first launch again.
        QVERIFY(!locked.onFirstLaunching());
        QVERIFY(!settings->get().contains(QStringLiteral("NotFirstLaunching")));
        Loaded loaded;
        FixedIdentity nobody({}, {});
        loaded.load(locked, nobody);
        QCOMPARE(names(loaded.shown), (QStringList{"Office", "Lab", "Home"}));
        // The profiles are shown, but their passwords cannot be decrypted now. Writing them back
        // as empty would lose them, so the file has to stay exactly as it was.
        QCOMPARE(readProfileArray(settings->get(), Current), before);

        // The user renames one profile and deletes another while the store stays locked; the
        // window saves the whole list each time.
        loaded.shown.at(0)->setName(QStringLiteral("Office 2"));
        settings->saveProfiles(loaded.shown.getProfiles());
        // Leaves out index 1, the profile named Lab. The two saves must carry over the encrypted
        // passwords of the remaining profiles even though this process cannot read them.
        settings->saveProfiles({loaded.shown.at(0), loaded.shown.at(2)});

        QVERIFY(keyring::unlock());
        QTRY_VERIFY(!keyring::isLocked());
        // Had the locked store been taken for an empty one, a new key would be here and the three
        // passwords would be lost for good.
        QCOMPARE(storedKey(), key);
        ProfileStorage unlocked(*settings, *store);
        QVERIFY(unlocked.onFirstLaunching());
        Loaded again;
        again.load(unlocked, nobody);
        QCOMPARE(names(again.shown), (QStringList{"Office 2", "Home"}));
        // Office 2 still decrypts to "first" and Home to "third", so each password followed its
        // own profile through the rename and the deletion instead of staying at its old position.
        QCOMPARE(static_cast<ProfileInfo*>(again.shown.at(0))->password, QStringLiteral("first"));
        QCOMPARE(static_cast<ProfileInfo*>(again.shown.at(1))->password, QStringLiteral("third"));
    }

    void unreadableStoreKeepsWhatIsSaved()
    {
        // The ordinary run only starts the child process and checks its exit code. Everything
        // after this block runs in the child, where the store cannot be reached.
        if (!lab::withoutSecretService()) {
            QCOMPARE(lab::runWithoutSecretService(QStringLiteral("unreadableStoreKeepsWhatIsSaved")), 0);
            return;
        }
        // No key anywhere: nothing is removed or replaced, and the saved password stays.
        saveOldPassword(newKey('d'), Current);
        writeProfileArray(settings->get(), QString(), {{{"type", "password"}, {"login", "old"}}});
        const QList<QVariantMap> before = readProfileArray(settings->get(), Current);
        ProfileStorage storage(*settings, *store);
        QVERIFY(!storage.onFirstLaunching());
        QVERIFY(!settings->get().contains(QStringLiteral("NotFirstLaunching")));
        // A new installation would have removed this array, so its presence shows that an
        // unreadable store is not treated as one.
        QCOMPARE(readProfileArray(settings->get(), QString()).size(), 1);
        Loaded loaded;
        FixedIdentity nobody({}, {});
        loaded.load(storage, nobody);
        QCOMPARE(loaded.shown.rowCount(), 1);
        QCOMPARE(readProfileArray(settings->get(), Current), before);

        // The key still in the settings serves, and stays there for a later move.
        const QString key = newKey('e');
        // Starts over with a key in the settings, since the first half had deliberately left none
        // anywhere.
        settings->get().clear();
        saveOldPassword(key, Current);
        settings->get().setValue(QStringLiteral("userPayload"), key);
        ProfileStorage withPayload(*settings, *store);
        // Succeeds although the store cannot be read, because the key from the settings is usable.
        // It is removed from there only after it has reached the store, and the next check
        // confirms that it stays.
        QVERIFY(withPayload.onFirstLaunching());
        QCOMPARE(settings->get().value(QStringLiteral("userPayload")).toString(), key);
        Loaded again;
        again.load(withPayload, nobody);
        QCOMPARE(static_cast<ProfileInfo*>(again.shown.at(0))->password, QStringLiteral("secret"));
    }
};

int main(int argc, char** argv)
{
    // Comes before the application object and the tests, as init() decides by this flag whether a
    // test can run.
    sessionReady = lab::enterSecretServiceSession(argc, argv);
    QCoreApplication app(argc, argv);
    TestProfileStorage test;
    return lab::testRunExitCode(QTest::qExec(&test, argc, argv));
}

#include "test_profile_storage.moc"
