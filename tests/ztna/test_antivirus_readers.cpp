// The two antivirus products' readers, and the collector that reads them at their installed paths.
#include "AntivirusInfoCollector.h"
#include "DrWebAntivirusInfo.h"
#include "KasperskyAntivirusInfo.h"
#include "Prerequisite.h"
#include "TimeScale.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {
// In seconds, to match the epoch seconds these helpers calculate with.
constexpr qint64 hour = 3600;

// Gives a time as decimal epoch seconds, the form the Kaspersky configuration stores. A negative
// argument lies in the future: hoursAgo(-36) adds 129600 seconds to the current time.
QString hoursAgo(qint64 hours)
{
    return QString::number(QDateTime::currentSecsSinceEpoch() - hours * hour);
}

// Replaces the file if it exists, so one path can be written again and again. A failure ends the
// whole test program, since later checks would otherwise report a reader error for a file that was
// never there.
void writeFile(const QString& path, const QByteArray& content)
{
    // Opening a file for writing does not create its folders, and the products' paths lie several
    // levels below an empty temporary root.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A configuration laid out as the product writes it: elements named by their "name" attribute.
struct KasperskySettings {
    // The defaults describe an active product that has a name and a version but has never been
    // updated or scanned. Each test changes only the fields it is about.
    QString enabled = QStringLiteral("1");
    QString productName = QStringLiteral("Kaspersky Internet Security");
    QString version = QStringLiteral("21.3.10.391");
    // This and the three scan times are null by default, which leaves their profile out of the
    // file altogether.
    QString lastUpdate;
    QString scanMyComputer;
    QString scanObjects;
    QString scanStartup;
};

// Builds one profile holding its last run time three levels down. A null time gives no element at
// all, while an empty but non-null one would still write a LastRunTime element without text.
QByteArray scanProfile(const char* name, const QString& lastRun)
{
    if (lastRun.isNull())
        return {};
    return QStringLiteral(R"(<item name="%1"><item name="schedule"><item name="LastRunTime">%2</item></item></item>)")
        .arg(QLatin1String(name), lastRun)
        .toUtf8();
}

// The values go into the XML unescaped, so a setting must not contain markup characters. The scan
// profiles always appear in the order Scan_My_Computer, Scan_Objects, Scan_Startup.
QByteArray kasperskyConfig(const KasperskySettings& s)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
    xml += QStringLiteral(R"( <item name="environment"><item name="ProductName">%1</item><item name="ProductVersion">%2</item></item>)")
               .arg(s.productName, s.version)
               .toUtf8();
    xml += "\n <item name=\"profiles\">\n";
    xml += QStringLiteral(R"(  <item name="Protection"><item name="enabled">%1</item></item>)").arg(s.enabled).toUtf8();
    xml += scanProfile("Updater", s.lastUpdate);
    xml += scanProfile("Scan_My_Computer", s.scanMyComputer);
    xml += scanProfile("Scan_Objects", s.scanObjects);
    xml += scanProfile("Scan_Startup", s.scanStartup);
    xml += "\n </item>\n</root>\n";
    return xml;
}

// The files of Dr.Web below a root folder, at the product's installed paths.
struct DrWebFiles {
    // The three paths are readable from outside so that a test can remove or rewrite one file and
    // leave the others as installed.
    QString plist;
    QString ini;
    QString updateState;

    // Only composes the paths; nothing exists on disk until install() is called.
    explicit DrWebFiles(const QString& root)
        : plist(root + QStringLiteral("/Applications/Dr.Web/Dr.Web for macOS.app/Contents/Info.plist"))
        , ini(root + QStringLiteral("/Library/Application Support/DrWeb/drweb.ini"))
        , updateState(root + QStringLiteral("/Library/Application Support/DrWeb/var/lib/update.st"))
    {
    }

    // Copies a property list fixture into place and writes the other two files. The age of the
    // last update is carried by the modification time of the state file, not by its content.
    void install(const QString& plistFixture, const QByteArray& iniText, qint64 updatedHoursAgo) const
    {
        QFile fixture(QStringLiteral(KAVRO_TEST_DIR "/fixtures/") + plistFixture);
        if (!fixture.open(QIODevice::ReadOnly))
            qFatal("missing fixture %s", qPrintable(plistFixture));
        writeFile(plist, fixture.readAll());
        writeFile(ini, iniText);
        writeFile(updateState, "state");
        // The time is set last because writing the file would move it back to now. The file has to
        // be open for setFileTime(), and ReadWrite opens it without truncating. With 50 hours the
        // time goes back by 180000 seconds, which reads as 2 whole days.
        QFile state(updateState);
        state.open(QIODevice::ReadWrite);
        state.setFileTime(QDateTime::currentDateTime().addSecs(-updatedHoursAgo * hour), QFileDevice::FileModificationTime);
    }

    // Starts from a fresh record each time, so that after a file is removed no value from an
    // earlier read can remain.
    Ztna::AVInfo read() const
    {
        Ztna::AVInfo info;
        Ztna::DrWebAntivirusInfo(plist, ini, updateState).collectInfo(info);
        return info;
    }
};

// Must match the path the collector uses inside its root, because the collector test passes no
// path to the probe, only the root folder.
QString kasperskyPath(const QString& root)
{
    return root + QStringLiteral("/Library/Application Support/Kaspersky Lab/KAV/Binaries/config.xml");
}
} // namespace

class TestAntivirusReaders : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of this class. Every Kaspersky configuration is written to the same name
    // in it, and absent.xml is never created.
    QTemporaryDir dir;

    // Overwrites the configuration of the previous call, so a returned path has to be read before
    // the next call.
    QString configFile(const QByteArray& xml)
    {
        const QString path = dir.filePath(QStringLiteral("config.xml"));
        writeFile(path, xml);
        return path;
    }

    // Takes settings through the whole way: XML text, file, reader, record.
    Ztna::AVInfo readKaspersky(const KasperskySettings& settings)
    {
        Ztna::AVInfo info;
        Ztna::KasperskyAntivirusInfo(configFile(kasperskyConfig(settings))).collectInfo(info);
        return info;
    }

private slots:
    // The rows pin down a lookup that ignores nesting. Each part of the path is searched forward
    // from the previous match, and the value is the next text that is not blank after the last
    // match.
    void configLookupFollowsDocumentOrder_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("value");

        QTest::newRow("nested") << QByteArray(R"(<r><a name="profiles"><b name="Protection"><c name="enabled">1</c></b></a></r>)")
                                << "profiles/Protection/enabled" << "1";
        // Protection is not inside profiles and enabled is not inside Protection, yet the path is
        // found because the three follow one another in the document.
        QTest::newRow("siblings at other depths")
            << QByteArray(R"(<r><a name="profiles"/><x><y><b name="Protection"/></y></x><c name="enabled">1</c></r>)")
            << "profiles/Protection/enabled" << "1";
        // ProductName is closed and empty, so the search for text runs on past it into an
        // unrelated element.
        QTest::newRow("last element without text takes the next text")
            << QByteArray(R"(<r><a name="environment"><b name="ProductName"/></a><z>later</z></r>)")
            << "environment/ProductName" << "later";
        // The line break and indentation before the inner element count as blank and are passed
        // over. The text that is then found is not trimmed.
        QTest::newRow("blank text skipped, surrounding spaces kept")
            << QByteArray("<r><a name=\"k\">\n   <v>  text  </v></a></r>") << "k" << "  text  ";
        QTest::newRow("cdata") << QByteArray(R"(<r><a name="k"><![CDATA[5]]></a></r>)") << "k" << "5";
        QTest::newRow("first matching attribute only")
            << QByteArray(R"(<r><a id="profiles" name="x"/><a name="profiles"><b name="p">2</b></a></r>)") << "profiles/p" << "2";
        QTest::newRow("names compare case-sensitively")
            << QByteArray(R"(<r><a name="Profiles"><b name="p">2</b></a></r>)") << "profiles/p" << QString();
        QTest::newRow("part missing") << QByteArray(R"(<r><a name="profiles"><b name="q">2</b></a></r>)") << "profiles/p" << QString();
        // The mismatched closing tag stops the parser before it reaches the 2, so there is no
        // value.
        QTest::newRow("parse error before the value")
            << QByteArray(R"(<r><a name="profiles"><b name="p"></x>2</b></a></r>)") << "profiles/p" << QString();
        // The value is already found when the parser would meet the unclosed element, so the
        // damage behind it does not matter.
        QTest::newRow("parse error after the value")
            << QByteArray(R"(<r><a name="profiles"><b name="p">2</b></a><oops></r>)") << "profiles/p" << "2";
    }

    void configLookupFollowsDocumentOrder()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, path);
        QFETCH(QString, value);
        const QString found = Ztna::KasperskyAntivirusInfo(configFile(xml)).readConfigValue(path);
        QCOMPARE(found, value);
        // QString treats null and empty as equal, so the comparison above cannot tell a missing
        // value from an empty one. This one can.
        QCOMPARE(found.isNull(), value.isNull());
    }

    // Without a file the name stays empty and both ages are -1, the value for an unknown age.
    void missingConfigGivesNullAndNoProduct()
    {
        const Ztna::KasperskyAntivirusInfo reader(dir.filePath(QStringLiteral("absent.xml")));
        QVERIFY(reader.readConfigValue(QStringLiteral("environment/ProductName")).isNull());
        Ztna::AVInfo info;
        reader.collectInfo(info);
        QVERIFY(info.name.isEmpty());
        QCOMPARE(info.daysSinceUpdate, -1);
        QCOMPARE(info.daysSinceScan, -1);
    }

    // Only a value that reads as a non-zero number makes the product active here. 4294967296 is 2
    // to the power of 32, one more than 32 bits can hold, and counts as inactive just like plain
    // text.
    void kasperskyRecord_data()
    {
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<bool>("active");
        QTest::newRow("enabled 1") << "1" << true;
        QTest::newRow("enabled 0") << "0" << false;
        QTest::newRow("not a number") << "yes" << false;
        QTest::newRow("beyond 32 bits") << "4294967296" << false;
    }

    // Ages are whole days, rounded down: 36 hours give 1 and 80 hours give 3. Scan_Objects ran
    // only 5 hours ago and would give 0, so the 3 shows that Scan_My_Computer wins even when
    // another scan is newer.
    void kasperskyRecord()
    {
        QFETCH(QString, enabled);
        QFETCH(bool, active);
        KasperskySettings settings;
        settings.enabled = enabled;
        settings.lastUpdate = hoursAgo(36);
        settings.scanMyComputer = hoursAgo(80);
        settings.scanObjects = hoursAgo(5);
        const Ztna::AVInfo info = readKaspersky(settings);
        QCOMPARE(info.active, active);
        QCOMPARE(info.name, QStringLiteral("Kaspersky Lab : Kaspersky Internet Security"));
        QCOMPARE(info.version, QStringLiteral("21.3.10.391"));
        QCOMPARE(info.daysSinceUpdate, 1);
        QCOMPARE(info.daysSinceScan, 3);
    }

    // Only the exact spelling is replaced by the longer product name. The upper-case form passes
    // through unchanged, so the comparison is case-sensitive.
    void kasperskyShortNameStandsForTheFullOne_data()
    {
        QTest::addColumn<QString>("productName");
        QTest::addColumn<QString>("name");
        QTest::newRow("short name") << "Kaspersky" << "Kaspersky Lab : Kaspersky Small Office Security";
        QTest::newRow("other case") << "KASPERSKY" << "Kaspersky Lab : KASPERSKY";
    }

    void kasperskyShortNameStandsForTheFullOne()
    {
        QFETCH(QString, productName);
        QFETCH(QString, name);
        KasperskySettings settings;
        settings.productName = productName;
        QCOMPARE(readKaspersky(settings).name, name);
    }

    // The hour values lie well inside a day, so the seconds that pass between building a row and
    // reading it do not change the count.
    void dayCounts_data()
    {
        QTest::addColumn<QString>("lastRun");
        QTest::addColumn<int>("days");
        QTest::newRow("36 hours ago") << hoursAgo(36) << 1;
        QTest::newRow("23 hours ago") << hoursAgo(23) << 0;
        // Minus 1.5 days is cut towards zero, which gives -1, the same number as an unknown age.
        QTest::newRow("36 hours ahead") << hoursAgo(-36) << -1;
        // Text that is no number reads as time 0, so the age is the count of days since the epoch.
        QTest::newRow("not a number is the epoch") << "soon" << int(QDateTime::currentSecsSinceEpoch() / 86400);
        // The largest 64-bit time lies about 1.07e14 days ahead. That does not fit an int, so the
        // result is held at the smallest int instead of wrapping round.
        QTest::newRow("far ahead stays in range") << "9223372036854775807" << std::numeric_limits<int>::min();
    }

    void dayCounts()
    {
        QFETCH(QString, lastRun);
        QFETCH(int, days);
        KasperskySettings settings;
        settings.lastUpdate = lastRun;
        QCOMPARE(readKaspersky(settings).daysSinceUpdate, days);
    }

    // Removes the scan profiles one after another. 50 hours give 2 days from Scan_Objects; without
    // it Scan_Startup gives 4 for its 100 hours; with none left the age is unknown.
    void scanAgeFromTheFirstScanProfileFound()
    {
        KasperskySettings settings;
        settings.scanObjects = hoursAgo(50);
        settings.scanStartup = hoursAgo(100);
        QCOMPARE(readKaspersky(settings).daysSinceScan, 2);
        // clear() makes the string null, which is what drops the profile from the next
        // configuration.
        settings.scanObjects.clear();
        QCOMPARE(readKaspersky(settings).daysSinceScan, 4);
        settings.scanStartup.clear();
        QCOMPARE(readKaspersky(settings).daysSinceScan, -1);
    }

    // Between them the rows cover both property list formats and both states. In the last one
    // Start=true stands in another section, so the reader must respect the section name.
    void drWebRecord_data()
    {
        QTest::addColumn<QString>("plistFixture");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("active");
        QTest::newRow("xml list, started") << "Info-xml.plist" << QByteArray("[MacSpider]\nStart=true\n") << true;
        QTest::newRow("binary list, stopped") << "Info-binary.plist" << QByteArray("[MacSpider]\nStart=false\n") << false;
        QTest::newRow("no Start entry") << "Info-xml.plist" << QByteArray("[Other]\nStart=true\n") << false;
    }

    // 50 hours since the state file changed give 2 days. The scan age is expected to stay -1 for
    // this product.
    void drWebRecord()
    {
        QFETCH(QString, plistFixture);
        QFETCH(QByteArray, ini);
        QFETCH(bool, active);
        QTemporaryDir root;
        const DrWebFiles files(root.path());
        files.install(plistFixture, ini, 50);
        const Ztna::AVInfo info = files.read();
        QCOMPARE(info.active, active);
        QCOMPARE(info.name, QStringLiteral("DrWeb : Dr.Web для macOS"));
        QCOMPARE(info.version, QStringLiteral("11.1.4"));
        QCOMPARE(info.daysSinceUpdate, 2);
        QCOMPARE(info.daysSinceScan, -1);
    }

    // The files go one by one and stay gone, so each step shows which part of the record depends
    // on which file.
    void drWebMissingFiles()
    {
        QTemporaryDir root;
        const DrWebFiles files(root.path());
        files.install(QStringLiteral("Info-xml.plist"), "[MacSpider]\nStart=true\n", 50);

        QFile::remove(files.updateState);
        QCOMPARE(files.read().daysSinceUpdate, -1);

        // Without the settings the product counts as inactive, but it is still named, since the
        // name comes from the property list.
        QFile::remove(files.ini);
        QCOMPARE(files.read().active, false);
        QVERIFY(!files.read().name.isEmpty());

        QFile::remove(files.plist);
        // Puts the settings back so that only the property list and the state file are missing: a
        // started product without its property list still has no name.
        writeFile(files.ini, "[MacSpider]\nStart=true\n");
        const Ztna::AVInfo info = files.read();
        QVERIFY(info.name.isEmpty());
        QVERIFY(info.version.isEmpty());
    }

    // The last row also fixes the order of the list, which the checks on the first and last entry
    // rely on.
    void collectorReadsTheInstalledPaths_data()
    {
        QTest::addColumn<bool>("kaspersky");
        QTest::addColumn<bool>("drWeb");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("neither") << false << false << QStringList();
        QTest::newRow("Dr.Web only") << false << true << QStringList{"DrWeb : Dr.Web для macOS"};
        QTest::newRow("both, Kaspersky first") << true << true
                                               << QStringList{"Kaspersky Lab : Kaspersky Internet Security", "DrWeb : Dr.Web для macOS"};
    }

    // The collector takes no paths, so it is run in a separate process that makes a temporary
    // folder its root. The test process itself keeps its own view of the file system.
    void collectorReadsTheInstalledPaths()
    {
        KAVRO_REQUIRE(geteuid() == 0, "chroot needs root");
        QFETCH(bool, kaspersky);
        QFETCH(bool, drWeb);
        QFETCH(QStringList, names);
        QTemporaryDir root;
        if (kaspersky) {
            KasperskySettings settings;
            settings.lastUpdate = hoursAgo(30);
            writeFile(kasperskyPath(root.path()), kasperskyConfig(settings));
        }
        // Start=1 is used here in place of true, so the active check at the end also covers the
        // numeric form.
        if (drWeb)
            DrWebFiles(root.path()).install(QStringLiteral("Info-binary.plist"), "[MacSpider]\nStart=1\n", 1);

        QProcess probe;
        probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/antivirus_collector_probe"), {root.path()});
        QVERIFY(probe.waitForFinished(lab::scaledMs(10000)));
        // The probe exits with 2 when it cannot enter the folder, which would otherwise look like
        // an empty product list.
        QCOMPARE(probe.exitCode(), 0);
        const QJsonArray found = QJsonDocument::fromJson(probe.readAllStandardOutput()).array();
        QStringList foundNames;
        for (const QJsonValue& product : found)
            foundNames << product[QStringLiteral("name")].toString();
        QCOMPARE(foundNames, names);
        // Kaspersky comes first when present, and its 30 hours give 1 day. Dr.Web comes last,
        // whether or not Kaspersky is there.
        if (kaspersky)
            QCOMPARE(found.at(0)[QStringLiteral("daysSinceUpdate")].toInt(), 1);
        if (drWeb)
            QCOMPARE(found.last()[QStringLiteral("active")].toBool(), true);
    }
};

KAVRO_TEST_GUILESS_MAIN(TestAntivirusReaders)
#include "test_antivirus_readers.moc"
