/*
 * Checks how ConfigStorage keeps values in QSettings under a group for the current version, moves
 * values over from groups of other versions, and behaves when the disk refuses a write. The whole
 * run is redirected to a temporary folder first, and the user's settings are emptied before each
 * test, since leftover groups would be migrated by the next one. Tests prepare and inspect the
 * stored state through plain QSettings objects, or read the file's raw bytes where it matters what
 * really reached the disk.
 */
#include "ConfigStorage.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <stdexcept>
#include <sys/resource.h>

using CustomConfig::ConfigStorage;

namespace {
// Stands for the running version. A value is stored under this text, then "/JsonConfig/", then its
// key, and groups with another version count as older.
const QString Version = QStringLiteral("20.1.652.0");
const QString Key = QStringLiteral("customConfig");

// Makes every write to a regular file of this process fail (EFBIG) while it lives, so a
// settings flush fails even for root, whom file permissions do not stop.
class FileWritesFail {
public:
    FileWritesFail()
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Done before the limit is lowered: the default action of SIGXFSZ ends the process, while
        // an ignored signal lets the write return with an error.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit goes to 0. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileWritesFail()
    {
        // The limit goes back first, so no write can exceed it while the earlier signal handler is
        // already active again.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
};
} // namespace

class TestConfigStorage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void storeThenLoadInAnotherStorage();
    void missingKeyLoadsNull();
    void removeDeletesTheKey();
    void migratesFromOneOlderGroup();
    void migratesFromTwoOlderGroupsLaterWins();
    void leavesOtherOldValuesAlone();
    void writesNothingWithoutOlderGroups();
    void failedStoreThrows();
    void failedRemoveIsReported();
    void systemWideFileIsIgnored_data();
    void systemWideFileIsIgnored();

private:
    QByteArray settingsFileText() const;

    // Holds both the user and the system-wide settings folder of the run and is deleted together
    // with the test object.
    QTemporaryDir settingsRoot;
};

void TestConfigStorage::initTestCase()
{
    QVERIFY(settingsRoot.isValid());
    // Both variables must be set before the first QSettings is created, because it takes its
    // folders from them.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsRoot.filePath("user")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(settingsRoot.filePath("system")));
    // These two names form the path of the settings file. systemWideFileIsIgnored spells the same
    // path out by hand, so the two places must change together.
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    // Refuse to run against the real settings of this account.
    QVERIFY(QSettings().fileName().startsWith(settingsRoot.path()));
}

// QtTest calls this before each test function and each data row. clear() empties the user's own
// file only, not a system-wide one.
void TestConfigStorage::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

void TestConfigStorage::storeThenLoadInAnotherStorage()
{
    {
        // The block destroys this storage before the next one opens, so the value read later
        // cannot come from the first object's memory.
        ConfigStorage storage(Version);
        storage.store(Key, QStringLiteral("{\"profiles\": []}"));
    }
    QSettings settings;
    QCOMPARE(settings.value(Version + "/JsonConfig/customConfig").toString(), QStringLiteral("{\"profiles\": []}"));
    ConfigStorage storage(Version);
    QCOMPARE(storage.load(Key).toString(), QStringLiteral("{\"profiles\": []}"));
}

void TestConfigStorage::missingKeyLoadsNull()
{
    ConfigStorage storage(Version);
    QVERIFY(storage.load(Key).isNull());
    // Removing a key that does not exist counts as success.
    QVERIFY(storage.remove(Key));
}

void TestConfigStorage::removeDeletesTheKey()
{
    ConfigStorage storage(Version);
    storage.store(Key, QStringLiteral("text"));
    QVERIFY(storage.remove(Key));
    QVERIFY(storage.load(Key).isNull());
    QVERIFY(!QSettings().contains(Version + "/JsonConfig/customConfig"));
}

void TestConfigStorage::migratesFromOneOlderGroup()
{
    {
        QSettings settings;
        settings.setValue("20.1.600.0/JsonConfig/customConfig", "older");
        settings.setValue("20.1.600.0/JsonConfig/another", 5);
        // The same key exists in both groups, with 1 in the current and 5 in the older one, to
        // show which of them survives the migration.
        settings.setValue(Version + "/JsonConfig/another", 1);
    }
    ConfigStorage storage(Version);
    QCOMPARE(storage.load(Key).toString(), QStringLiteral("older"));
    // An older value overwrites the current one and arrives as text.
    QCOMPARE(storage.load(QStringLiteral("another")), QVariant(QStringLiteral("5")));
    storage.store(QStringLiteral("flush"), 1);
    QSettings settings;
    QVERIFY(!settings.contains("20.1.600.0/JsonConfig/customConfig"));
    QVERIFY(!settings.contains("20.1.600.0/JsonConfig/another"));
    QCOMPARE(settings.value(Version + "/JsonConfig/customConfig").toString(), QStringLiteral("older"));
}

void TestConfigStorage::migratesFromTwoOlderGroupsLaterWins()
{
    {
        QSettings settings;
        settings.setValue("19.5.0.0/JsonConfig/customConfig", "first");
        settings.setValue("20.0.1.0/JsonConfig/customConfig", "second");
        QCOMPARE(settings.childGroups(), QStringList({"19.5.0.0", "20.0.1.0"}));
    }
    ConfigStorage storage(Version);
    QCOMPARE(storage.load(Key).toString(), QStringLiteral("second"));
    QVERIFY(storage.remove(QStringLiteral("unused")));
    QSettings settings;
    QVERIFY(!settings.contains("19.5.0.0/JsonConfig/customConfig"));
    QVERIFY(!settings.contains("20.0.1.0/JsonConfig/customConfig"));
}

void TestConfigStorage::leavesOtherOldValuesAlone()
{
    {
        QSettings settings;
        // None of these three paths has the exact "JsonConfig" group below the version: one has no
        // group, one differs in case, one has another name.
        settings.setValue("20.0.1.0/customConfig", "outside");
        settings.setValue("20.0.1.0/jsonconfig/customConfig", "wrong case");
        settings.setValue("20.0.1.0/Other/customConfig", "other group");
    }
    ConfigStorage storage(Version);
    QVERIFY(storage.load(Key).isNull());
    QVERIFY(storage.remove(Key));
    QSettings settings;
    QCOMPARE(settings.value("20.0.1.0/customConfig").toString(), QStringLiteral("outside"));
    QCOMPARE(settings.value("20.0.1.0/jsonconfig/customConfig").toString(), QStringLiteral("wrong case"));
    QCOMPARE(settings.value("20.0.1.0/Other/customConfig").toString(), QStringLiteral("other group"));
    // With nothing to move, not even an empty group for the current version may appear.
    QVERIFY(!settings.childGroups().contains(Version));
}

void TestConfigStorage::writesNothingWithoutOlderGroups()
{
    {
        ConfigStorage storage(QStringLiteral("1.0.0.0"));
        QVERIFY(storage.load(Key).isNull());
    }
    // Opening a storage and loading from it must not write anything by itself.
    QVERIFY(QSettings().allKeys().isEmpty());
    {
        QSettings settings;
        settings.setValue(Version + "/JsonConfig/customConfig", "current");
    }
    {
        ConfigStorage storage(Version);
        QCOMPARE(storage.load(Key).toString(), QStringLiteral("current"));
    }
    QSettings settings;
    QCOMPARE(settings.allKeys(), QStringList({Version + "/JsonConfig/customConfig"}));
}

void TestConfigStorage::failedStoreThrows()
{
    ConfigStorage storage(Version);
    storage.store(Key, QStringLiteral("stored before"));
    QString message;
    {
        // The guard stops writes to all regular files, a test log included, so the block holds
        // only the call under test and the message is compared after it.
        FileWritesFail guard;
        try {
            storage.store(Key, QStringLiteral("never written"));
        } catch (const std::runtime_error& e) {
            message = QString::fromUtf8(e.what());
        }
    }
    QCOMPARE(message, QStringLiteral("Can't save key: customConfig"));
    // The refused value must not reach the disk with a later flush, and storing works again.
    QCOMPARE(storage.load(Key).toString(), QStringLiteral("stored before"));
    // A later successful flush would carry the refused value along if it were still pending in
    // memory. The raw file text shows that it does not.
    storage.store(QStringLiteral("other"), 1);
    QVERIFY(settingsFileText().contains("stored before"));
    QVERIFY(!settingsFileText().contains("never written"));
}

void TestConfigStorage::failedRemoveIsReported()
{
    {
        ConfigStorage storage(Version);
        // With this value left, removing the other key still means writing a file with content,
        // which a limit of 0 refuses. An empty file would need no bytes written, and the removal
        // could succeed.
        storage.store(QStringLiteral("keep"), QStringLiteral("so the rewritten file is not empty"));
        storage.store(Key, QStringLiteral("still here"));
    }
    {
        ConfigStorage storage(Version);
        // Starts as true so that the check below passes only if remove really returned false.
        bool removed = true;
        {
            FileWritesFail guard;
            removed = storage.remove(Key);
        }
        QVERIFY(!removed);
        QCOMPARE(storage.load(Key).toString(), QStringLiteral("still here"));
        // Once storage is writable again the storage reports success again.
        QVERIFY(storage.remove(QStringLiteral("keep")));
    }
    // Neither the next flush nor the one at destruction carries the failed removal out.
    QVERIFY(settingsFileText().contains("still here"));
    // Shows that the later removal did reach the disk, so the surviving value above is not just
    // the result of a file that was never rewritten.
    QVERIFY(!settingsFileText().contains("so the rewritten file"));
}

// A file beside the service's own, in the system-wide folder, that no request can change.
void TestConfigStorage::systemWideFileIsIgnored_data()
{
    QTest::addColumn<QString>("systemGroup");
    // The two groups cover two ways for the system file to leak in: an older group could be
    // migrated over the stored value, and a current one could show through once the user's own
    // value is removed.
    QTest::newRow("older version group") << QStringLiteral("19.0.1.0");
    QTest::newRow("current version group") << Version;
}

void TestConfigStorage::systemWideFileIsIgnored()
{
    QFETCH(QString, systemGroup);
    const QString systemFile = settingsRoot.filePath(QStringLiteral("system/Kavro/Agent.conf"));
    {
        QSettings system(systemFile, QSettings::IniFormat);
        system.setValue(systemGroup + "/JsonConfig/customConfig", QStringLiteral("from the system folder"));
        system.sync();
        QCOMPARE(system.status(), QSettings::NoError);
    }
    {
        ConfigStorage storage(Version);
        storage.store(Key, QStringLiteral("the administrator's"));
    }
    ConfigStorage storage(Version);
    QCOMPARE(storage.load(Key).toString(), QStringLiteral("the administrator's"));
    // A reset that reports success leaves nothing behind for the next load.
    QVERIFY(storage.remove(Key));
    QVERIFY(storage.load(Key).isNull());
    // A fresh storage runs its migration again, so this would catch a value brought back from the
    // system file after the removal.
    QVERIFY(ConfigStorage(Version).load(Key).isNull());
    // init() does not touch this file, so it is deleted here before the next row writes its own.
    QFile::remove(systemFile);
}

// Reads the bytes past any QSettings cache. A file that cannot be opened gives an empty text,
// which would satisfy a "does not contain" check, so the tests also look for a text that must be
// there.
QByteArray TestConfigStorage::settingsFileText() const
{
    QFile file(QSettings().fileName());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QTEST_GUILESS_MAIN(TestConfigStorage)
#include "test_config_storage.moc"
