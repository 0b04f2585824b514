/*
 * Runs AppSettings against a real settings file below a temporary configuration folder, so the
 * user's own settings stay untouched. The folder is set through the environment once, and the file
 * is emptied before each test. Tests write profile arrays straight into the settings, call
 * AppSettings, and read the arrays back to see what it changed. They cover the order of version
 * strings, the copy of profiles from an older version's group, and the rewriting of the current
 * array.
 */
#include "AppSettings.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "SavedPassword.h"
#include "SettingsArrays.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Stands for the running version; the tests' older and newer groups are judged against it.
const QString Current = QStringLiteral("20.1.652.0");

// A profile that, like a read-only one of the JSON configuration, writes nothing.
class UnsavedProfile : public ProfileInfoBase {
public:
    UnsavedProfile()
        : ProfileInfoBase(QStringLiteral("x"), QStringLiteral("h"), false)
    {
    }
    void saveProfile(QSettings&) const override {}
    bool isValid() const override { return true; }
};

// Holds nine values, five in the first entry and four in the second; incompleteCopyIsRemoved
// counts on that number.
const QList<QVariantMap> TwoProfiles{
    {{"type", "password"}, {"login", "bob"}, {"host", "utm1"}, {"autoConnect", true}, {"name", "Office"}},
    {{"type", "sso"}, {"login", "carol"}, {"host", "utm2"}, {"dcDomain", "CORP"}},
};

} // namespace

class TestAppSettings : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;

private slots:
    void initTestCase()
    {
        QVERIFY(configHome.isValid());
        // Before the first QSettings: Qt keeps the folder for the rest of the process.
        qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
        // QSettings also looks for a missing key in system-wide files, so these folders must lead
        // away from the machine's real ones.
        qputenv("XDG_CONFIG_DIRS", configHome.filePath(QStringLiteral("system")).toLocal8Bit());
    }

    // Runs before each test and each data row. The sync writes the emptied state out, so the next
    // AppSettings starts without profiles.
    void init()
    {
        AppSettings settings(Current, QSettings::UserScope);
        settings.get().clear();
        settings.get().sync();
    }

    void storesInTheUsersNativeSettings()
    {
        AppSettings settings(Current, QSettings::UserScope);
        QCOMPARE(settings.getCurrentVersion(), Current);
        QCOMPARE(settings.get().fileName(), configHome.filePath(QStringLiteral("Kavro/Agent.conf")));
    }

    void compareVersionString_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("result");
        QTest::newRow("missing part is zero") << "20.1.652" << "20.1.652.0" << 0;
        QTest::newRow("numeric, not textual") << "20.1.99.5" << "20.1.652.0" << -1;
        QTest::newRow("greater major") << "21.0" << "20.1.652.0" << 1;
        QTest::newRow("fifth part ignored") << "1.2.3.4.9" << "1.2.3.4.1" << 0;
        QTest::newRow("profiles is older than any version") << "profiles" << "0" << -1;
        QTest::newRow("profiles is older than empty") << "profiles" << "" << -1;
        QTest::newRow("not a version counts as zero") << "General" << "0.0.0.0" << 0;
        QTest::newRow("empty parts") << "1..2" << "1.0.2" << 0;
        QTest::newRow("other case of profiles") << "Profiles" << "0" << 0;
    }

    void compareVersionString()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, result);
        QCOMPARE(::compareVersionString(left, right), result);
        // Swapping the sides must flip the sign, which a sort or a search for the newest version
        // relies on.
        QCOMPARE(::compareVersionString(right, left), -result);
    }

    void previousVersionIsTheNewestOlderGroup()
    {
        AppSettings settings(Current, QSettings::UserScope);
        QCOMPARE(settings.getPrevVersionSettings(), QString());
        for (const char* group : {"19.0", "20.1.100", "21.0", "20.1.652.0"})
            writeProfileArray(settings.get(), QString::fromLatin1(group), TwoProfiles);
        // An empty group puts the array at the top level, and it must not win over a real version
        // group.
        writeProfileArray(settings.get(), QString(), TwoProfiles);
        QCOMPARE(settings.getPrevVersionSettings(), QStringLiteral("20.1.100"));
    }

    void copiesProfilesForward_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("older version group") << "20.1.3.7";
        QTest::newRow("layout without version groups") << "";
    }

    void copiesProfilesForward()
    {
        QFETCH(QString, source);
        AppSettings settings(Current, QSettings::UserScope);
        writeProfileArray(settings.get(), source, TwoProfiles);
        QVERIFY(settings.isCurrentProfilesEmpty());
        QVERIFY(settings.copySettingsFromVersion(source));
        QVERIFY(!settings.isCurrentProfilesEmpty());
        QCOMPARE(readProfileArray(settings.get(), Current), TwoProfiles);
        // The copy leaves the source group as it was, so the older version still finds its
        // profiles.
        QCOMPARE(readProfileArray(settings.get(), source), TwoProfiles);
    }

    void incompleteCopyIsRemoved()
    {
        AppSettings settings(Current, QSettings::UserScope);
        writeProfileArray(settings.get(), QStringLiteral("20.1.3.7"), TwoProfiles);
        // A key one level too deep: it is found when the source is read but cannot be inserted as
        // a plain entry key.
        settings.get().setValue(QStringLiteral("20.1.3.7/profiles/2/sub/key"), 1);
        // Gives the current version an entry beforehand, so the final check shows that a failed
        // copy leaves no array at all.
        writeProfileArray(settings.get(), Current, {{{"type", "password"}}});

        QList<QString> keys;
        QList<QVariant> values;
        // Nine values of TwoProfiles and the nested one make ten; the keys come back with
        // backslashes between their parts.
        QCOMPARE(settings.copyProfileSettings(QStringLiteral("20.1.3.7"), keys, values), 10);
        QVERIFY(keys.contains(QStringLiteral("2\\sub\\key")));

        QVERIFY(!settings.copySettingsFromVersion(QStringLiteral("20.1.3.7")));
        QVERIFY(settings.isCurrentProfilesEmpty());
    }

    void insertWritesOnlyEntryKeys()
    {
        AppSettings settings(Current, QSettings::UserScope);
        // Keys and values of different lengths are refused with -1.
        QCOMPARE(settings.insertProfileSettings(Current, {"1\\a"}, {}), -1);
        // A key must be an index from 1, one backslash and a name. Index 0, a non-numeric index, a
        // nested name and a missing index are skipped, so two of six are written.
        const QList<QString> keys{"1\\login", "2\\login", "0\\login", "x\\login", "1\\a\\b", "login"};
        const QList<QVariant> values{"u1", "u2", "bad", "bad", "bad", "bad"};
        QCOMPARE(settings.insertProfileSettings(Current, keys, values), 2);
        QCOMPARE(readProfileArray(settings.get(), Current),
                 (QList<QVariantMap>{{{"login", "u1"}}, {{"login", "u2"}}}));
    }

    void saveProfilesRewritesTheArray()
    {
        // Set before saving, so that decryptAES can read back the password that saveProfiles
        // encrypts.
        QVERIFY(setGlobalPassword(QString::fromLatin1(QByteArray(32, 'k').toBase64())));
        AppSettings settings(Current, QSettings::UserScope);
        // Six entries to begin with, more than are saved later, so leftovers would show in the
        // size.
        writeProfileArray(settings.get(), Current, TwoProfiles + TwoProfiles + TwoProfiles);

        ProfileInfo password(QStringLiteral("bob"), QStringLiteral("utm1"), true, QStringLiteral("secret"), true, false);
        UnsavedProfile unsaved;
        SSOProfileInfo sso(QStringLiteral("carol"), QStringLiteral("utm2"), false, QStringLiteral("CORP"));
        QHash<QString, JsonProfileCredentials> credentials;
        credentials.insert(QStringLiteral("id-1"), {QStringLiteral("dave"), QStringLiteral("saved"), true});

        // Profiles take the first three indexes in list order and the credentials follow, which
        // gives four entries.
        settings.saveProfiles({&password, &unsaved, &sso}, credentials);
        const QList<QVariantMap> saved = readProfileArray(settings.get(), Current);
        QCOMPARE(saved.size(), 4);
        QCOMPARE(saved.at(0).value("type"), QVariant("password"));
        QVERIFY(saved.at(0).value("password").toString() != QLatin1String("secret"));
        QCOMPARE(decryptAES(saved.at(0).value("password").toString()), QStringLiteral("secret"));
        // The profile that writes nothing still takes its index.
        QVERIFY(saved.at(1).isEmpty());
        QCOMPARE(saved.at(2).value("type"), QVariant("sso"));
        // Unlike the profile's password, this one is stored just as it was passed in.
        QCOMPARE(saved.at(3), (QVariantMap{{"type", "jsonProfilePassword"}, {"login", "dave"}, {"password", "saved"},
                                           {"keepPassword", true}, {"id", "id-1"}}));

        // A shorter list drops the old tail, and leaving out the credentials removes their entry
        // too.
        settings.saveProfiles({&sso});
        QCOMPARE(readProfileArray(settings.get(), Current).size(), 1);
    }

    void legacyPasswordAccessorsHoldNothing()
    {
        AppSettings settings(Current, QSettings::UserScope);
        // The 0 does not mean that anything was kept: reading afterwards still gives an empty
        // password.
        QCOMPARE(settings.savePassword(L"pw"), 0);
        QVERIFY(settings.getPassword().empty());
        QCOMPARE(settings.removePassword(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAppSettings)
#include "test_app_settings.moc"
