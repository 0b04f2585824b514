/*
 * Checks how password and single-sign-on profiles are built, named, changed and written to
 * settings. A profile comes either from plain values or from a configuration entry, and the origin
 * decides what is saved: the plain ones write all their data, an entry's password profile writes
 * only credentials under the entry's id, and an entry's single-sign-on profile writes nothing.
 * Stored credentials are joined to entries through that id. Passwords are encrypted in storage and
 * plain in the profile, so a key has to be generated before the tests run.
 */
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "SavedPassword.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The id is both in the entry that makeEntry builds and the key of the credentials map; a profile
// finds its stored login only when the two agree.
const QString entryId = QStringLiteral("{0b6f3d1e-7a2c-4c57-9a0e-5f1d2c3b4a59}");

// Builds an entry in memory as if read from a JSON configuration. An empty login leaves the key
// out altogether, so the tests can tell an entry without a login from one that sets it.
// Autoconnect is on in all of these entries.
std::unique_ptr<CustomConfig::ProfileConfig> makeEntry(const QString& type, bool readOnly, const QString& login = {},
                                                       const QString& id = entryId)
{
    QJsonObject data{{"type", type}, {"server", "utm.corp.test"}};
    if (!login.isEmpty())
        data.insert("login", login);
    QJsonObject object{
        {"name", "Office"},
        {"source", "json"},
        {"profile_options", QJsonObject{{"autoselect", false}, {"autoconnect", true}, {"read_only", readOnly}}},
        {"data", data},
    };
    if (!id.isEmpty())
        object.insert("id", id);
    QList<QString> errors;
    // Problems found while reading go into a local list that is dropped; the tests look only at
    // the resulting entry.
    auto entry = std::make_unique<CustomConfig::ProfileConfig>(object, errors, CustomConfig::ValidationType::NoValidation);
    if (id.isEmpty())
        entry->id.clear(); // as an entry whose id could not be read
    return entry;
}

// Every key of the settings group, with its value.
QVariantMap written(QSettings& settings)
{
    // QVariantMap sorts its keys, so the tests can compare keys() with a fixed alphabetical list,
    // and an unexpected extra key fails them.
    QVariantMap values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

} // namespace

class TestProfiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void namesFollowTheKind_data();
    void namesFollowTheKind();
    void setNameAnnouncesEveryTime();
    void setHostFillsOnlyAnEmptyHost();
    void userPasswordProfileSavesAndLoads_data();
    void userPasswordProfileSavesAndLoads();
    void jsonPasswordProfileUsesStoredCredentials();
    void jsonPasswordProfileWritesItsKeys_data();
    void jsonPasswordProfileWritesItsKeys();
    void loginFromConfigurationReplacesStoredLogin();
    void ssoProfiles();

private:
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
};

void TestProfiles::initTestCase()
{
    // The entries here are deliberately loose; what the configuration reader thinks of them is its own test's matter.
    QLoggingCategory::setFilterRules(QStringLiteral("kavroProfile*.warning=false"));
    // The key belongs to the whole process, so generating it once serves all tests. Without it
    // encryptAES returns an empty string and the password comparisons would fail.
    generateGlobalPassword();
}

void TestProfiles::init()
{
    // Each test function gets an ini file of its own, but init runs before every data row and the
    // rows of one function share the file. Clearing it keeps the keys of one row out of the next.
    settings = std::make_unique<QSettings>(dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".ini"),
                                           QSettings::IniFormat);
    settings->clear();
}

void TestProfiles::namesFollowTheKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("hostOrDomain");
    QTest::addColumn<QString>("name");

    QTest::newRow("password, both") << "password" << "u" << "h" << "u/h";
    // The slash is written even without a login, but disappears when the host is empty too. The
    // single-sign-on form has no such exception and yields a bare "@".
    QTest::newRow("password, host only") << "password" << "" << "h" << "/h";
    QTest::newRow("password, neither") << "password" << "" << "" << "";
    QTest::newRow("sso, both") << "sso" << "u" << "D" << "u@D";
    QTest::newRow("sso, neither") << "sso" << "" << "" << "@";
}

void TestProfiles::namesFollowTheKind()
{
    QFETCH(QString, kind);
    QFETCH(QString, login);
    QFETCH(QString, hostOrDomain);
    QFETCH(QString, name);

    std::unique_ptr<ProfileInfoBase> profile;
    // The third column is the domain for single sign-on and the host otherwise. The host "utm"
    // given to the first kind must not turn up in its name. The row with only a host takes the
    // one-argument constructor, so that one is covered as well.
    if (kind == QLatin1String("sso"))
        profile = std::make_unique<SSOProfileInfo>(login, QStringLiteral("utm"), false, hostOrDomain);
    else if (login.isEmpty() && !hostOrDomain.isEmpty())
        profile = std::make_unique<ProfileInfo>(hostOrDomain);
    else
        profile = std::make_unique<ProfileInfo>(login, hostOrDomain, false, QString(), false, false);
    QCOMPARE(profile->name(), name);
    QVERIFY(profile->isUserConfigUsed());
}

void TestProfiles::setNameAnnouncesEveryTime()
{
    ProfileInfo profile(QStringLiteral("u"), QStringLiteral("h"), false, QString(), false, false);
    QSignalSpy spy(&profile, &ProfileInfoBase::nameChanged);
    profile.setName(QStringLiteral("Home"));
    profile.setName(QStringLiteral("Home"));
    // The second call sets a name that is already there and must still emit the signal, so a
    // listener cannot take nameChanged as proof of a difference.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("Home"));
    QCOMPARE(profile.name(), QStringLiteral("Home"));
}

void TestProfiles::setHostFillsOnlyAnEmptyHost()
{
    ProfileInfo withHost(QStringLiteral("u"), QStringLiteral("first"), false, QString(), false, false);
    // A host that is already set wins: "first" stays. Only a profile without one takes the value
    // offered, so setHost works as a default and not as a plain setter.
    withHost.setHost(QStringLiteral("second"));
    QCOMPARE(withHost.host, QStringLiteral("first"));

    ProfileInfo withoutHost(QStringLiteral("u"), QString(), false, QString(), false, false);
    withoutHost.setHost(QStringLiteral("default"));
    QCOMPARE(withoutHost.host, QStringLiteral("default"));
}

void TestProfiles::userPasswordProfileSavesAndLoads_data()
{
    QTest::addColumn<bool>("keepPassword");
    QTest::newRow("password kept") << true;
    QTest::newRow("password not kept") << false;
}

void TestProfiles::userPasswordProfileSavesAndLoads()
{
    QFETCH(bool, keepPassword);
    ProfileInfo profile(QStringLiteral("alice"), QStringLiteral("utm.corp.test"), true, QStringLiteral("s3cret"),
                        keepPassword, false);
    QVERIFY(profile.isValid());
    profile.saveProfile(*settings);

    const QVariantMap values = written(*settings);
    // The password key is present in both rows. When the password is not kept its value is empty,
    // so the key alone does not mean that a password was stored.
    QCOMPARE(values.keys(), (QStringList{"autoConnect", "host", "keepPassword", "login", "name", "password", "type"}));
    QCOMPARE(values.value("type").toString(), QStringLiteral("password"));
    QCOMPARE(values.value("login").toString(), QStringLiteral("alice"));
    QCOMPARE(values.value("host").toString(), QStringLiteral("utm.corp.test"));
    QCOMPARE(values.value("autoConnect").toBool(), true);
    // No name was set, so the one written is the one derived from login and host.
    QCOMPARE(values.value("name").toString(), QStringLiteral("alice/utm.corp.test"));
    QCOMPARE(values.value("keepPassword").toBool(), keepPassword);

    const QString saved = values.value("password").toString();
    QVERIFY(!saved.contains(QLatin1String("s3cret")));
    QCOMPARE(saved.isEmpty(), !keepPassword);

    // The last argument tells the constructor which form the password has. With true it is the
    // saved, encrypted form and is decrypted; the profile above passed false with plain text.
    // Mixing them up would leave ciphertext in the password field.
    const ProfileInfo loaded(values.value("login").toString(), values.value("host").toString(),
                             values.value("autoConnect").toBool(), saved, values.value("keepPassword").toBool(), true);
    QCOMPARE(loaded.password, keepPassword ? QStringLiteral("s3cret") : QString());
    // Login and host are the same in both rows, so the missing password alone makes the loaded
    // profile invalid.
    QCOMPARE(loaded.isValid(), keepPassword);
}

void TestProfiles::jsonPasswordProfileUsesStoredCredentials()
{
    QHash<QString, JsonProfileCredentials> credentials;
    // The map holds the password in its encrypted form; the profile built from it must show the
    // plain "pw".
    credentials.insert(entryId, {QStringLiteral("bob"), encryptAES(QStringLiteral("pw")), true});

    auto entry = makeEntry(QStringLiteral("password"), false);
    const ProfileInfo profile(*entry, credentials);
    QCOMPARE(profile.name(), QStringLiteral("Office"));
    QCOMPARE(profile.host, QStringLiteral("utm.corp.test"));
    QCOMPARE(profile.autoConnect, true);
    QCOMPARE(profile.login, QStringLiteral("bob"));
    QCOMPARE(profile.password, QStringLiteral("pw"));
    QCOMPARE(profile.keepPassword, true);
    QVERIFY(profile.isAdminConfigUsed());
    // The profile keeps a copy of its own.
    entry.reset();
    QCOMPARE(profile.jsonConfig->id, entryId);

    // The id matches the stored credentials here too, but a read-only entry ignores them: login
    // and password stay empty and the keep flag stays false.
    auto readOnly = makeEntry(QStringLiteral("password"), true);
    const ProfileInfo locked(*readOnly, credentials);
    QCOMPARE(locked.login, QString());
    QCOMPARE(locked.password, QString());
    QCOMPARE(locked.keepPassword, false);
}

void TestProfiles::jsonPasswordProfileWritesItsKeys_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("writes");

    QTest::newRow("editable") << false << entryId << true;
    QTest::newRow("read-only") << true << entryId << false;
    QTest::newRow("no id") << false << QString() << false;
}

void TestProfiles::jsonPasswordProfileWritesItsKeys()
{
    QFETCH(bool, readOnly);
    QFETCH(QString, id);
    QFETCH(bool, writes);

    auto entry = makeEntry(QStringLiteral("password"), readOnly, QString(), id);
    // The profile starts without stored credentials and has its fields filled by hand, so what is
    // saved can only come from the fields. All three rows have the same data; only the entry's
    // read-only flag or its missing id prevents writing.
    ProfileInfo profile(*entry, {});
    profile.login = QStringLiteral("carol");
    profile.password = QStringLiteral("pw2");
    profile.keepPassword = true;
    profile.saveProfile(*settings);

    const QVariantMap values = written(*settings);
    if (!writes) {
        QVERIFY(values.isEmpty());
        return;
    }
    // Host, name and autoConnect are not written because the entry supplies them. The id is what
    // ties the saved credentials to that entry.
    QCOMPARE(values.keys(), (QStringList{"id", "keepPassword", "login", "password", "type"}));
    QCOMPARE(values.value("type").toString(), QStringLiteral("jsonProfilePassword"));
    QCOMPARE(values.value("id").toString(), entryId);
    QCOMPARE(values.value("login").toString(), QStringLiteral("carol"));
    QCOMPARE(decryptAES(values.value("password").toString()), QStringLiteral("pw2"));
}

void TestProfiles::loginFromConfigurationReplacesStoredLogin()
{
    QHash<QString, JsonProfileCredentials> credentials;
    credentials.insert(entryId, {QStringLiteral("old"), QString(), false});
    auto entry = makeEntry(QStringLiteral("password"), false, QStringLiteral("fixed"));
    ProfileInfo profile(*entry, credentials);
    // The constructor prefers the stored login "old" to the "fixed" of the entry. Only the
    // separate call below turns this round.
    QCOMPARE(profile.login, QStringLiteral("old"));

    // This call changes two places, the profile and the credentials map passed to it. If the map
    // kept "old", the next profile built from it would bring the old login back.
    profile.setLoginFromJsonConfig(*entry, credentials);
    QCOMPARE(profile.login, QStringLiteral("fixed"));
    QCOMPARE(credentials.value(entryId).login, QStringLiteral("fixed"));

    // No login in the configuration: the stored one stays.
    auto withoutLogin = makeEntry(QStringLiteral("password"), false);
    // This part depends on the one before: the map now holds "fixed", and the constructor takes it
    // from there. The call that follows must not overwrite it with the empty login of the entry.
    ProfileInfo other(*withoutLogin, credentials);
    other.setLoginFromJsonConfig(*withoutLogin, credentials);
    QCOMPARE(other.login, QStringLiteral("fixed"));
}

void TestProfiles::ssoProfiles()
{
    SSOProfileInfo profile(QStringLiteral("dave"), QString(), false, QStringLiteral("CORP.TEST"));
    // Login and domain are present, so the empty host is what makes the profile invalid; it
    // becomes valid once importSettings supplies one.
    QVERIFY(!profile.isValid());
    QVERIFY(profile.isEqual(QStringLiteral("dave"), QStringLiteral("CORP.TEST")));
    // The domain is compared case-sensitively, so two spellings of one domain count as different
    // profiles.
    QVERIFY(!profile.isEqual(QStringLiteral("dave"), QStringLiteral("corp.test")));

    profile.importSettings(QStringLiteral("utm.corp.test"), true);
    // Unlike setHost on a password profile, importSettings replaces a host that is already there.
    // The second call shows this.
    profile.importSettings(QStringLiteral("utm2.corp.test"), true);
    QCOMPARE(profile.host, QStringLiteral("utm2.corp.test"));
    QVERIFY(profile.isValid());

    profile.saveProfile(*settings);
    const QVariantMap values = written(*settings);
    QCOMPARE(values.keys(), (QStringList{"autoConnect", "dcDomain", "host", "login", "name", "type"}));
    QCOMPARE(values.value("type").toString(), QStringLiteral("sso"));
    QCOMPARE(values.value("dcDomain").toString(), QStringLiteral("CORP.TEST"));
    QCOMPARE(values.value("name").toString(), QStringLiteral("dave@CORP.TEST"));

    // A configured single-sign-on profile keeps the entry's name and writes nothing.
    settings->clear();
    // The entry is editable and has an id, so neither reason that stops a password profile from
    // writing applies. The kind of profile alone explains the empty settings.
    auto entry = makeEntry(QStringLiteral("sso"), false);
    SSOProfileInfo configured(*entry, QStringLiteral("erin"), QStringLiteral("CORP.TEST"));
    QCOMPARE(configured.name(), QStringLiteral("Office"));
    QCOMPARE(configured.login, QStringLiteral("erin"));
    configured.saveProfile(*settings);
    QVERIFY(written(*settings).isEmpty());
}

QTEST_GUILESS_MAIN(TestProfiles)
#include "test_profiles.moc"
