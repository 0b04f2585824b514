/*
 * Checks how a configuration document is read, validated and written back. A Config is built
 * either from text or from a file path, together with a validation level, and collects its
 * problems in an error list instead of failing. The tests compare that list exactly, including its
 * order, then look at the parsed parts, the JSON written from them and the copies handed out. The
 * last group feeds very deep or very large documents, close to the file size limit, to show that
 * reading them ends with an ordinary error.
 */
#include "CustomConfig.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace CustomConfig;
using Option = JsonConfig::JsonReplacementOption;

namespace {
const QString GuiNotFound = QStringLiteral("\"gui_client_options\" not found");
const QString ProfilesNotFound = QStringLiteral("\"profiles\" not found");
const QString JsonIsEmpty = QStringLiteral("Json is empty");
// Expected for an empty array and also for a value that is not an array.
const QString ProfilesEmpty = QStringLiteral("json error: \"profiles\" is empty");

// Takes the expected message from Qt's own parser, so the tests do not depend on how Qt words it.
QString parserError(const QByteArray& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text, &error);
    return error.errorString();
}

// A valid sso entry; sso entries may autoconnect, so the root rules can be shown in isolation.
QString ssoEntry(const QString& name, const QString& id, const QString& options)
{
    // The three values are replaced in a single arg() call, so a percent sign inside one of them
    // is not taken for another placeholder. The options are inserted as raw JSON, while name and
    // id go between quotes and must not need escaping.
    return QStringLiteral(R"({"id": "%1", "name": "%2", "source": "json", "profile_options": %3,
        "data": {"type": "sso", "server": "sso.example.com"}})")
        .arg(id, name, options);
}

// The gui argument is raw JSON too, which lets a test put a wrong type such as [] in its place.
QString document(const QStringList& entries, const QString& gui = QStringLiteral("{}"))
{
    return QStringLiteral(R"({"gui_client_options": %1, "profiles": [%2]})").arg(gui, entries.join(','));
}

// The two ids differ in their last digit alone, so they are distinct but equally well formed.
const QString IdA = QStringLiteral("{6f1c2a3e-0000-4000-8000-00000000000a}");
const QString IdB = QStringLiteral("{6f1c2a3e-0000-4000-8000-00000000000b}");
// Autoconnect without autoselect is an error of its own, so both are set wherever a test wants a
// valid autoconnect entry.
const QString AutoBoth = QStringLiteral(R"({"autoconnect": true, "autoselect": true})");
const QString Plain = QStringLiteral("{}");

// Holds one profile of each type used here: password, sso and device. A single entry has
// autoconnect and also autoselect, so the document passes full validation. The round trip test
// compares the output with this text, so a key added here must also be one that toJson writes.
const char* const FullDocument = R"({
  "gui_client_options": {"deny_save_profile_password": true, "deny_create_profiles": false},
  "profiles": [
    {"id": "{6f1c2a3e-0000-4000-8000-00000000000a}", "name": "Office", "source": "json",
     "profile_options": {"autoselect": true, "autoconnect": false, "read_only": true},
     "data": {"type": "password", "server": "vpn.example.com", "login": "Env::USER"}},
    {"id": "{6f1c2a3e-0000-4000-8000-00000000000b}", "name": "Kerberos", "source": "json",
     "profile_options": {"autoselect": true, "autoconnect": true, "read_only": false},
     "data": {"type": "sso", "server": "10.0.0.1"}},
    {"id": "{6f1c2a3e-0000-4000-8000-00000000000c}", "name": "Machine", "source": "json",
     "profile_options": {"autoselect": false, "autoconnect": false, "read_only": true},
     "data": {"type": "device", "server": "gw.example.com", "cert_data": "PEM", "enable_device_vpn": true}}
  ]
})";
} // namespace

class TestConfigDocument : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void documentErrors_data();
    void documentErrors();
    void defaultConfiguration();
    void readsEveryPart();
    void terminalData();
    void toJsonRoundTrips();
    void toJsonOfEmptyParts();
    void copiesAreIndependent();
    void fileErrors();
    void fileSizeLimit();
    void fileSyntaxErrorIsNotRecorded();
    void hostileDocumentsAreRead_data();
    void hostileDocumentsAreRead();

private:
    // Shared by the file tests, which use different file names so that they do not disturb each
    // other. The folder is removed together with the test object.
    QTemporaryDir folder;
};

void TestConfigDocument::initTestCase()
{
    // A failure here makes QtTest skip the remaining tests, which could not create their files.
    QVERIFY(folder.isValid());
}

// Each row gives a text, a validation level as a number and the complete list of expected errors.
// Level 0 still reports syntax errors and missing terminal keys, level 1 adds missing root parts,
// and level 2 adds unexpected keys and the rules between profiles.
void TestConfigDocument::documentErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("validation");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty object v2") << "{}" << 2 << QStringList{GuiNotFound, ProfilesNotFound, JsonIsEmpty};
    QTest::newRow("empty object v1") << "{}" << 1 << QStringList{GuiNotFound, ProfilesNotFound, JsonIsEmpty};
    QTest::newRow("empty object v0") << "{}" << 0 << QStringList();
    QTest::newRow("not json v0") << "not json" << 0 << QStringList{parserError("not json")};
    // After a syntax error the document counts as empty, so the parser's message is followed by
    // the same three messages as for {}.
    QTest::newRow("not json v1") << "not json" << 1
                                 << QStringList{parserError("not json"), GuiNotFound, ProfilesNotFound, JsonIsEmpty};
    QTest::newRow("empty text v2") << "" << 2
                                   << QStringList{parserError(""), GuiNotFound, ProfilesNotFound, JsonIsEmpty};
    // An array is valid JSON, so there is no parser message, but without a root object it is
    // judged like an empty one.
    QTest::newRow("array root") << "[1, 2]" << 2 << QStringList{GuiNotFound, ProfilesNotFound, JsonIsEmpty};

    // The default_config key has its special meaning only when it stands alone and is true. Next
    // to another key it is reported as unexpected.
    QTest::newRow("default config among others") << R"({"default_config": true, "profiles": []})" << 2
                                                 << QStringList{GuiNotFound, ProfilesEmpty,
                                                                "Unexpected key: default_config"};
    QTest::newRow("default config false") << R"({"default_config": false})" << 2
                                          << QStringList{GuiNotFound, ProfilesNotFound,
                                                         "Unexpected key: default_config"};
    // The string "true" is not accepted as the boolean. Level 1 does not report unexpected keys,
    // so just the two missing parts are listed. The document has a key, so it does not count as
    // empty.
    QTest::newRow("default config not a bool") << R"({"default_config": "true"})" << 1
                                               << QStringList{GuiNotFound, ProfilesNotFound};

    QTest::newRow("valid v2") << document({ssoEntry("A", IdA, AutoBoth), ssoEntry("B", IdB, Plain)}) << 2
                              << QStringList();
    QTest::newRow("profiles not an array") << R"({"gui_client_options": {}, "profiles": {"a": 1}})" << 2
                                           << QStringList{ProfilesEmpty};
    // The number 5 is treated like an entry without keys, so the missing ones are listed in a
    // fixed order. A missing id is not among them.
    QTest::newRow("profile not an object")
        << R"({"gui_client_options": {}, "profiles": [5]})" << 2
        << QStringList{"\"source\" not found", "\"name\" not found", "\"profile_options\" not found", "\"data\" not found"};
    // Wrong values do not stop the check: both flags and the extra key are reported. The number 0
    // is not taken for false.
    QTest::newRow("gui options wrong")
        << document({ssoEntry("A", IdA, Plain)}, R"({"deny_save_profile_password": "yes", "deny_create_profiles": 0, "x": 1})")
        << 2 << QStringList{"\"deny_save_profile_password\" is not a bool", "\"deny_create_profiles\" is not a bool",
                            "Unexpected key: x"};
    // The key is present, so it is not reported as missing, and an array has no named members that
    // could be wrong.
    QTest::newRow("gui options not an object") << document({ssoEntry("A", IdA, Plain)}, "[]") << 2 << QStringList();

    QTest::newRow("two autoconnect")
        << document({ssoEntry("A", IdA, AutoBoth), ssoEntry("B", IdB, AutoBoth)}) << 2
        << QStringList{"only one profile with autoconnect option is allowed"};
    // The same document as in the row before, but the rule between profiles is not applied at
    // level 1.
    QTest::newRow("two autoconnect v1") << document({ssoEntry("A", IdA, AutoBoth), ssoEntry("B", IdB, AutoBoth)}) << 1
                                        << QStringList();
    QTest::newRow("autoconnect without autoselect")
        << document({ssoEntry("Home", IdA, R"({"autoconnect": true})")}) << 2
        << QStringList{"autoconnect is set for profile Home, but autoselect is not set"};
    // The id is 38 characters long with its braces, so mid(1, 36) leaves the bare GUID, here in
    // upper case. It must still count as equal to the first, so ids are compared as GUIDs and not
    // as text.
    QTest::newRow("ids differ in case and braces")
        << document({ssoEntry("A", IdA, Plain), ssoEntry("B", IdA.toUpper().mid(1, 36), Plain)}) << 2
        << QStringList{"duplicate \"id\" found in profile: B"};
    // A rejected id is kept as an empty one. "x" and "y" therefore end up equal, and the second
    // entry is reported as a duplicate as well.
    QTest::newRow("two rejected ids")
        << document({ssoEntry("A", "x", Plain), ssoEntry("B", "y", Plain)}) << 2
        << QStringList{"\"id\" is not a guid", "\"id\" is not a guid", "duplicate \"id\" found in profile: B"};

    // Every kind of error in its documented place.
    QTest::newRow("order of the whole list")
        << QStringLiteral(R"({"gui_client_options": {"deny_create_profiles": 1}, "zz": 0, "profiles": [%1, %2, %3]})")
               .arg(ssoEntry("A", IdA, R"({"autoconnect": true})"), ssoEntry("B", IdA, AutoBoth),
                    ssoEntry("C", "bad", R"({"autoselect": 2})"))
        << 2
        << QStringList{"\"deny_create_profiles\" is not a bool", "\"id\" is not a guid", "\"autoselect\" is not a bool",
                       "Unexpected key: zz", "autoconnect is set for profile A, but autoselect is not set",
                       "duplicate \"id\" found in profile: B",
                       "only one profile with autoconnect option is allowed"};

    // Once terminal_data is present, the other root keys are not looked at: neither the wrong type
    // of profiles nor the junk key is reported.
    QTest::newRow("terminal skips the rest")
        << R"({"terminal_data": {"type": "terminal", "server": "t.example.com"}, "profiles": 5, "junk": 1})" << 2
        << QStringList{"\"Terminal config data must contain \"cert_data\" key\""};
    // A value that is not an object acts like an empty one, so all three required keys are
    // missing. This is checked even at level 0.
    QTest::newRow("terminal keys checked without validation")
        << R"({"terminal_data": 5})" << 0
        << QStringList{"\"Terminal config data must contain \"type\" key\"",
                       "\"Terminal config data must contain \"server\" key\"",
                       "\"Terminal config data must contain \"cert_data\" key\""};
    // Terminal data also passes through the rules for profile data, which is why the type
    // "password" asks for a login here.
    QTest::newRow("terminal data errors")
        << R"({"terminal_data": {"type": "password", "server": "bad_host", "cert_data": "x", "enable_device_vpn": 1, "id": 2}})"
        << 2
        << QStringList{"\"bad_host\" is not a valid FQDN or IP address", "Password profile must contain: \"login\"",
                       "Unexpected key: id", "\"enable_device_vpn\" is not a bool", "Unexpected key: id"};
    // The trailing word makes the whole text invalid, so the terminal part is lost as well and the
    // errors are those of an ordinary empty document.
    QTest::newRow("terminal after parse error")
        << R"({"terminal_data": {}} trailing)" << 1
        << QStringList{parserError(R"({"terminal_data": {}} trailing)"), GuiNotFound, ProfilesNotFound, JsonIsEmpty};
}

// The comparison covers order, number and wording, so a new or moved check in the reader shows up
// here at once.
void TestConfigDocument::documentErrors()
{
    QFETCH(QString, text);
    QFETCH(int, validation);
    QFETCH(QStringList, expected);
    const Config config(text, static_cast<ValidationType>(validation));
    QCOMPARE(config.errors, expected);
}

// The default configuration has no other parts at any of the levels, and the key itself is not
// written back: toJson gives an empty object. A second root key, even an empty profiles array,
// makes the document an ordinary one.
void TestConfigDocument::defaultConfiguration()
{
    for (int v : {0, 1, 2}) {
        const Config config(QStringLiteral(R"({"default_config": true})"), static_cast<ValidationType>(v));
        QVERIFY(config.defaultConfig);
        QVERIFY(config.errors.isEmpty());
        QVERIFY(config.profiles.empty());
        QVERIFY(!config.guiClientOptions);
        QVERIFY(!config.terminalData);
        QCOMPARE(config.toJson(Option::NoReplacement), QJsonObject());
    }
    const Config notDefault(QStringLiteral(R"({"default_config": true, "profiles": []})"), ValidationType::FullValidation);
    QVERIFY(!notDefault.defaultConfig);
}

void TestConfigDocument::readsEveryPart()
{
    const Config config(QString::fromUtf8(FullDocument), ValidationType::FullValidation);
    QVERIFY2(config.errors.isEmpty(), qPrintable(config.errors.join('\n')));
    QVERIFY(!config.defaultConfig);
    QVERIFY(!config.terminalData);
    const std::optional<GuiClientConfig> gui = config.guiClientConfig();
    QVERIFY(gui);
    QVERIFY(gui->denySaveProfilePassword);
    QVERIFY(!gui->denyCreateProfiles);
    QStringList names;
    for (const ProfileConfig& profile : config.profiles)
        names << profile.name;
    // The profiles must keep the order in which the document lists them.
    QCOMPARE(names, QStringList({"Office", "Kerberos", "Machine"}));
    QCOMPARE(config.profiles.back().data->type, ProfileType::Device);
}

void TestConfigDocument::terminalData()
{
    // The gui options are valid here but must be ignored, because a terminal document is read for
    // its terminal part alone.
    const Config config(
        QStringLiteral(R"({"terminal_data": {"type": "device", "server": "t.example.com", "cert_data": "PEM",
                                             "enable_device_vpn": false}, "gui_client_options": {}})"),
        ValidationType::FullValidation);
    QVERIFY(config.errors.isEmpty());
    const std::optional<TerminalProfileData> terminal = config.terminalConfig();
    QVERIFY(terminal);
    QVERIFY(terminal->enableDeviceVpn); // always on, whatever the document says
    QCOMPARE(terminal->server, QStringLiteral("t.example.com"));
    QVERIFY(!config.guiClientOptions);
    QVERIFY(!config.guiClientConfig());
    // The enable_device_vpn flag is left out of the written form, although it was in the source
    // and is true in the returned data.
    QCOMPARE(config.toJson(Option::NoReplacement),
             QJsonObject({{"terminal_data", QJsonObject({{"type", "device"}, {"server", "t.example.com"},
                                                          {"cert_data", "PEM"}})}}));
}

void TestConfigDocument::toJsonRoundTrips()
{
    const Config config(QString::fromUtf8(FullDocument), ValidationType::FullValidation);
    const QJsonObject written = config.toJson(Option::NoReplacement);
    // QJsonObject compares keys and values regardless of their order in the text, so the source
    // need not list its keys the way they are written.
    QCOMPARE(written, QJsonDocument::fromJson(FullDocument).object());

    // The written document is accepted again and writes itself the same way.
    const Config reread(QString::fromUtf8(QJsonDocument(written).toJson(QJsonDocument::Indented)),
                        ValidationType::FullValidation);
    QVERIFY(reread.errors.isEmpty());
    QCOMPARE(reread.toJson(Option::NoReplacement), written);

    // The expected warning has to be announced before the call that logs it. QtTest fails the test
    // if it does not arrive, so this line also proves that the warning is given.
    QTest::ignoreMessage(QtWarningMsg, "Environment variable replacement is not supported via Env:: for \"Env::USER\"");
    const QJsonArray replaced = config.getProfilesJson(Option::EnvReplacement);
    // The login "Env::USER" is not resolved. The key stays in the output with an empty value,
    // unlike the next case, where it is missing altogether.
    QCOMPARE(replaced.at(0).toObject().value("data").toObject().value("login"), QJsonValue(""));
    const QJsonArray withoutLogins = config.getProfilesJson(static_cast<Option>(7));
    QVERIFY(!withoutLogins.at(0).toObject().value("data").toObject().contains("login"));
}

void TestConfigDocument::toJsonOfEmptyParts()
{
    const Config empty(QStringLiteral("{}"), ValidationType::NoValidation);
    QCOMPARE(empty.toJson(Option::NoReplacement), QJsonObject());
    // An entry without options or data is written without them instead of failing.
    const Config partial(QStringLiteral(R"({"profiles": [{"id": "x", "name": "N", "source": "json"}]})"),
                         ValidationType::NoValidation);
    // The id "x" is not a GUID, so it is written as an empty string. The absent gui options are
    // not written either, so no empty objects appear in the output.
    QCOMPARE(partial.toJson(Option::NoReplacement),
             QJsonObject({{"profiles", QJsonArray({QJsonObject({{"id", ""}, {"name", "N"}, {"source", "json"}})})}}));
}

// The returned copies are used after the Config objects have gone out of scope. If they still
// pointed into their source, the last two checks would read released memory.
void TestConfigDocument::copiesAreIndependent()
{
    std::optional<GuiClientConfig> gui;
    std::optional<TerminalProfileData> terminal;
    {
        const Config config(QString::fromUtf8(FullDocument), ValidationType::NoValidation);
        gui = config.guiClientConfig();
        gui->denyCreateProfiles = true;
        // The source still holds the false from the document, so the change above reached the copy
        // alone.
        QVERIFY(!config.guiClientOptions->denyCreateProfiles);
        const Config terminalConfig(QStringLiteral(R"({"terminal_data": {"server": "t.example.com"}})"),
                                    ValidationType::NoValidation);
        terminal = terminalConfig.terminalConfig();
    }
    QVERIFY(gui->denySaveProfilePassword);
    QCOMPARE(terminal->server, QStringLiteral("t.example.com"));
}

void TestConfigDocument::fileErrors()
{
    const std::filesystem::path missing = folder.filePath("missing.json").toStdString();
    const Config noFile(missing, ValidationType::FullValidation);
    QCOMPARE(noFile.errors, QStringList{"The given path does not exist: " + QString::fromStdString(missing.string())});
    // The same missing file is passed over silently when validation is off.
    QVERIFY(Config(missing, ValidationType::NoValidation).errors.isEmpty());

    const std::filesystem::path directory = folder.path().toStdString();
    // A directory exists, so it gets past the first check and fails when its contents are to be
    // read.
    QCOMPARE(Config(directory, ValidationType::SimpleValidation).errors,
             QStringList{"Can't read data from: " + folder.path()});

    const QString emptyPath = folder.filePath("empty.json");
    // Opening for writing and closing again creates a file of zero bytes.
    QFile emptyFile(emptyPath);
    QVERIFY(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    // The explicit path type selects the constructor that reads a file. A plain QString would be
    // taken as the document text itself.
    QCOMPARE(Config(std::filesystem::path(emptyPath.toStdString()), ValidationType::FullValidation).errors,
             QStringList{"File is empty: " + emptyPath});
}

void TestConfigDocument::fileSizeLimit()
{
    // A valid document padded with blanks to exactly the limit, then one byte more.
    QByteArray content = QByteArray(FullDocument);
    // Blanks after the closing brace are legal JSON, so the padding changes the size and nothing
    // else.
    content.append(QByteArray(Config::MaxFileSize - content.size(), ' '));
    // Pins the limit to 1024 * 1024 bytes, so a changed constant fails here and not in the error
    // text further down.
    QCOMPARE(content.size(), 1048576);
    const QString path = folder.filePath("limit.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // QFile buffers its writes, so the file must be closed before Config reads it or the end could
    // be missing.
    file.close();

    const Config atLimit(std::filesystem::path(path.toStdString()), ValidationType::FullValidation);
    QVERIFY2(atLimit.errors.isEmpty(), qPrintable(atLimit.errors.join('\n')));
    QCOMPARE(atLimit.profiles.size(), std::size_t(3));

    // Appending one blank gives 1048577 bytes of still valid JSON, so the size alone can be the
    // reason for the refusal. The limit itself is inclusive.
    QVERIFY(file.open(QIODevice::Append));
    file.write(" ");
    file.close();
    const Config overLimit(std::filesystem::path(path.toStdString()), ValidationType::FullValidation);
    QCOMPARE(overLimit.errors, QStringList{"File " + path + " size is greater than 1048576"});
    // Nothing is taken from a file that is too large, not even its valid beginning.
    QVERIFY(overLimit.profiles.empty());
}

void TestConfigDocument::fileSyntaxErrorIsNotRecorded()
{
    const QString path = folder.filePath("broken.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"profiles\": [");
    file.close();
    const Config config(std::filesystem::path(path.toStdString()), ValidationType::FullValidation);
    // The file ends inside the array, so parsing fails, but the list has no parser message. This
    // differs from the same kind of error in a text, where that message comes first.
    QCOMPARE(config.errors, QStringList({GuiNotFound, ProfilesNotFound, JsonIsEmpty}));
}

void TestConfigDocument::hostileDocumentsAreRead_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expectedError");

    // Opening and closing brackets together take 1000000 bytes, which stays below the limit of
    // 1048576 even with the surrounding keys of the second row. The size check therefore cannot
    // hide the nesting error.
    const int depth = 500000;
    const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
    QTest::newRow("nested arrays") << nested << parserError(nested);
    const QByteArray nestedInData =
        "{\"gui_client_options\": {}, \"profiles\": [{\"data\": " + nested + "}]}";
    QTest::newRow("nested in profile data") << nestedInData << parserError(nestedInData);

    // Just inside the parser's own nesting limit the whole document is read.
    QByteArray deep = R"({"gui_client_options": {}, "profiles": [{"data": {"type": "sso", "server": )";
    // With the root, the profiles array, the entry and its data around them, the brackets reach
    // 1004 levels. The parser accepts that, so the error must come from the type check of the
    // server value.
    deep += QByteArray(1000, '[') + QByteArray(1000, ']') + "}}]}";
    QTest::newRow("deep value inside the limit") << deep << "\"server\" is not a string";

    // A single label of 1000001 characters without a dot. The message repeats it in full, so the
    // expected text is just as long.
    const QByteArray server = QByteArray(1000000, 'a') + '1';
    QTest::newRow("1 MiB server name")
        << R"({"gui_client_options": {}, "profiles": [{"data": {"type": "sso", "server": ")" + server + "\"}}]}"
        << "\"" + QString::fromLatin1(server) + "\" is not a valid FQDN or IP address";

    QByteArray manyProfiles = R"({"gui_client_options": {}, "profiles": [)";
    const QByteArray entry = ssoEntry("N", IdA, AutoBoth).toUtf8();
    // The condition leaves room for this entry with its comma, then the final entry and the two
    // closing characters. The sum counts one byte more than is needed, so the finished text cannot
    // pass the limit.
    while (manyProfiles.size() + 2 * (entry.size() + 1) + 2 <= Config::MaxFileSize)
        manyProfiles += entry + ',';
    manyProfiles += entry + "]}";
    QTest::newRow("1 MiB of profiles") << manyProfiles << "only one profile with autoconnect option is allowed";
}

void TestConfigDocument::hostileDocumentsAreRead()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expectedError);
    // Guards the rows above: a document beyond the limit could not come from a file that Config
    // accepts.
    QVERIFY(text.size() <= Config::MaxFileSize);
    // Warnings of thousands of entries would only flood the test log.
    QLoggingCategory::setFilterRules(QStringLiteral("kavro*.warning=false"));
    const Config config(QString::fromUtf8(text), ValidationType::FullValidation);
    // The filter is reset before the check, because a failing QVERIFY2 returns at once and would
    // leave the warnings switched off for later rows.
    QLoggingCategory::setFilterRules(QString());
    // These documents also cause other errors, so the expected one just has to be in the list. The
    // printed text is cut because a single message can be a million characters long.
    QVERIFY2(config.errors.contains(expectedError), qPrintable(config.errors.join('\n').left(2000)));
}

// The code under test needs no widgets, so the test runs with a QCoreApplication and without a
// display.
QTEST_GUILESS_MAIN(TestConfigDocument)
#include "test_config_document.moc"
