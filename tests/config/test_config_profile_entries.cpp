/*
 * Builds JSON profile entries, reads them through ProfileConfig and compares the resulting errors,
 * fields, written JSON and copies with exact expectations. The helpers start from a complete valid
 * entry and swap or drop keys, so a row differs from a clean entry just where its case needs it.
 * Error rows go through readErrors, which also checks that the entry's own list and the caller's
 * list agree. Enum values travel through the data tables as plain ints and are cast back in the
 * test functions, so the numbers in the rows must follow the enum definitions.
 */
#include "CustomConfig.h"

#include <QJsonDocument>
#include <QtTest>

using namespace CustomConfig;
using Option = JsonConfig::JsonReplacementOption;

namespace {
// Written in the normal form that ProfileConfig stores, lower case with braces. The round-trip
// test relies on this: an id in another spelling would be read correctly but written back
// differently from the entry.
const QString Guid = QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}");

// Returns an empty object when the text is valid JSON but its top level is not an object, so
// fixtures must be written as objects.
QJsonObject parse(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    // Stops the whole run on a syntax error. Otherwise a typo in a fixture would give an empty
    // object, and the case would fail with misleading "not found" errors.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", text);
    return document.object();
}

// A complete, valid entry of each kind; cases change one key at a time.
QJsonObject validEntry(const char* dataJson)
{
    QJsonObject entry = parse(R"({"name": "Office", "source": "json",
        "profile_options": {"autoselect": true, "autoconnect": false, "read_only": true}})");
    // The id comes from the shared constant rather than from the text, so fixtures and later
    // comparisons cannot drift apart.
    entry.insert("id", Guid);
    entry.insert("data", parse(dataJson));
    return entry;
}

const char* const PasswordData = R"({"type": "password", "server": "vpn.example.com", "login": "alice"})";
const char* const SsoData = R"({"type": "sso", "server": "10.1.2.3"})";
const char* const DeviceData =
    R"({"type": "device", "server": "gw.example.com", "cert_data": "/etc/cert.pem", "enable_device_vpn": true})";

// Takes the object by value, so the caller's object stays as it was and one base entry can serve
// many rows. An existing key is replaced, a new one is added.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

// Removing a key that is not there does nothing, so a misspelt key here would silently leave the
// entry valid.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// Replaces the whole data object instead of merging into it. A key that the text leaves out is
// really absent, for example the server in the password rules rows.
QJsonObject withData(const char* dataJson)
{
    return with(validEntry(PasswordData), "data", parse(dataJson));
}

// Replaces all options at once, as withData does for the data. Options left out are absent, not
// set to the values of the valid entry.
QJsonObject withOptions(const char* optionsJson)
{
    return with(validEntry(PasswordData), "profile_options", parse(optionsJson));
}

QStringList readErrors(const QJsonObject& entry, ValidationType validation)
{
    // The list starts with one entry so that a constructor which clears the list, or puts its
    // errors in front, is noticed.
    QList<QString> errors{QStringLiteral("earlier error")};
    ProfileConfig profile(entry, errors, validation);
    // The entry's own errors reach the parent's list behind what was there.
    if (errors.value(0) != QLatin1String("earlier error") || errors.mid(1) != profile.errors)
        return {QStringLiteral("parent list and own list differ")};
    // Drops the seeded entry, so the caller compares nothing but the errors of this profile.
    return errors.mid(1);
}
} // namespace

// QtTest pairs a slot ending in _data with the slot of the same name: the first fills the rows,
// the second runs once for each row. A renamed slot has to be renamed together with its partner.
class TestConfigProfileEntries : public QObject {
    Q_OBJECT
private slots:
    void profileTypeTexts_data();
    void profileTypeTexts();
    void entryErrors_data();
    void entryErrors();
    void fieldsOfValidEntries();
    void idIsNormalised_data();
    void idIsNormalised();
    void missingIdIsGenerated();
    void sourceIsReadCaseInsensitively();
    void wrongTypesKeepDefaults();
    void toJsonRoundTrips_data();
    void toJsonRoundTrips();
    void loginReplacement_data();
    void loginReplacement();
    void copyKeepsKindAndValues();
};

// The value and the value parsed back have separate columns because the trip is not always
// symmetric: 200 is written as "undefined", which reads back as 0.
void TestConfigProfileEntries::profileTypeTexts_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parsedBack");
    QTest::newRow("undefined") << 0 << "undefined" << 0;
    QTest::newRow("password") << 1 << "password" << 1;
    QTest::newRow("sso") << 2 << "sso" << 2;
    QTest::newRow("device") << 3 << "device" << 3;
    QTest::newRow("terminal") << 4 << "terminal" << 4;
    QTest::newRow("out of range") << 200 << "undefined" << 0;
}

void TestConfigProfileEntries::profileTypeTexts()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QFETCH(int, parsedBack);
    QCOMPARE(profileTypeToString(static_cast<ProfileType>(value)), text);
    QCOMPARE(static_cast<int>(stringToProfileType(text)), parsedBack);
    // Case-sensitive: any other spelling is unknown.
    QCOMPARE(stringToProfileType(text.toUpper()), ProfileType::Undefined);
}

void TestConfigProfileEntries::entryErrors_data()
{
    QTest::addColumn<QJsonObject>("entry");
    // Holds the validation type as a number that entryErrors casts back. In these rows 0 checks
    // the source rule alone, and 2 is full validation, which also reports unexpected keys.
    QTest::addColumn<int>("validation");
    QTest::addColumn<QStringList>("expected");

    const QJsonObject password = validEntry(PasswordData);
    // Valid entries must stay free of errors whatever the validation type. The suffix keeps row
    // names distinct, for example "valid sso v1".
    for (int v : {0, 1, 2}) {
        const QByteArray suffix = " v" + QByteArray::number(v);
        QTest::newRow("valid password" + suffix) << password << v << QStringList();
        QTest::newRow("valid sso" + suffix) << validEntry(SsoData) << v << QStringList();
        QTest::newRow("valid device" + suffix) << validEntry(DeviceData) << v << QStringList();
        // A missing id is not an error under any of the three types, because the profile generates
        // one; missingIdIsGenerated checks the result.
        QTest::newRow("no id" + suffix) << without(password, "id") << v << QStringList();
        QTest::newRow("source JSON" + suffix) << with(password, "source", "JSON") << v << QStringList();
    }

    // Identity.
    QTest::newRow("null guid") << with(password, "id", "{00000000-0000-0000-0000-000000000000}") << 2
                               << QStringList{"\"id\" is not a guid"};
    // Text that cannot be parsed as a guid gets the same message as the all-zero guid above, and
    // type 1 reports it too.
    QTest::newRow("not a guid") << with(password, "id", "office-1") << 1 << QStringList{"\"id\" is not a guid"};
    // The type error stands alone: a value that is not a string is not checked as a guid as well.
    QTest::newRow("numeric id") << with(password, "id", 42) << 2 << QStringList{"\"id\" is not a string"};

    // The source rule holds under every validation type but the full one.
    QTest::newRow("source user v0") << with(password, "source", "user") << 0
                                    << QStringList{"\"source\" has incorrect value"};
    QTest::newRow("source user v1") << with(password, "source", "user") << 1
                                    << QStringList{"\"source\" has incorrect value"};
    QTest::newRow("source user v2") << with(password, "source", "user") << 2 << QStringList();
    // Full validation accepts even a source that matches no known one. Such a profile ends up with
    // ProfileSource::Unknown.
    QTest::newRow("source other v2") << with(password, "source", "admin") << 2 << QStringList();
    QTest::newRow("no source v0") << without(password, "source") << 0
                                  << QStringList{"\"source\" has incorrect value"};
    // Two separate checks fire here: the key is missing, and the resulting source is not the JSON
    // one. Type 0 skips the first check and type 2 skips the second, so the rows around this one
    // expect a single error each.
    QTest::newRow("no source v1") << without(password, "source") << 1
                                  << QStringList{"\"source\" not found", "\"source\" has incorrect value"};
    QTest::newRow("no source v2") << without(password, "source") << 2 << QStringList{"\"source\" not found"};
    QTest::newRow("numeric source") << with(password, "source", 1) << 2 << QStringList{"\"source\" is not a string"};

    QTest::newRow("no name") << without(password, "name") << 2 << QStringList{"\"name\" not found"};
    QTest::newRow("numeric name") << with(password, "name", true) << 1 << QStringList{"\"name\" is not a string"};

    // Options.
    QTest::newRow("no options") << without(password, "profile_options") << 2
                                << QStringList{"\"profile_options\" not found"};
    // Only a missing key is reported for the options. A value of the wrong kind passes without an
    // error, unlike data, where the same mistake shows up as a missing type.
    QTest::newRow("options not an object") << with(password, "profile_options", 5) << 2 << QStringList();
    // One error and no more: the two options that this text leaves out are not reported as
    // missing.
    QTest::newRow("autoconnect as text") << withOptions(R"({"autoconnect": "yes"})") << 1
                                         << QStringList{"\"autoconnect\" is not a bool"};
    // The expected order is the order in which the options are read. It is neither the order in
    // the text nor the sorted key order of a QJsonObject, which would put autoconnect first.
    QTest::newRow("every option wrong")
        << withOptions(R"({"read_only": 1, "autoselect": null, "autoconnect": []})") << 2
        << QStringList{"\"autoselect\" is not a bool", "\"autoconnect\" is not a bool", "\"read_only\" is not a bool"};
    QTest::newRow("unexpected option v2") << withOptions(R"({"autostart": true})") << 2
                                          << QStringList{"Unexpected key: autostart"};
    // The same entry as in the row above, but unexpected keys are reported under full validation
    // and not under type 1.
    QTest::newRow("unexpected option v1") << withOptions(R"({"autostart": true})") << 1 << QStringList();

    // Data.
    QTest::newRow("no data") << without(password, "data") << 2 << QStringList{"\"data\" not found"};
    // The text is treated like an object without keys, so the first thing missed is the type.
    QTest::newRow("data not an object") << with(password, "data", "password") << 2 << QStringList{"\"type\" not found"};
    QTest::newRow("no type") << withData(R"({"server": "a.example.com"})") << 2 << QStringList{"\"type\" not found"};
    // "terminal" is a text that stringToProfileType knows, as value 4, yet an entry of that type
    // is refused with the same message as an unknown word.
    QTest::newRow("terminal type") << withData(R"({"type": "terminal"})") << 2 << QStringList{"Unknown profile type"};
    // The type is matched with case, unlike the source, where "JSON" and "json" are equal.
    QTest::newRow("type in capitals") << withData(R"({"type": "Password"})") << 1 << QStringList{"Unknown profile type"};
    // A number gives no "is not a string" error here, in contrast to the id, name and server.
    QTest::newRow("numeric type") << withData(R"({"type": 1})") << 2 << QStringList{"Unknown profile type"};
    // The underscore is what breaks this name, since host name labels consist of letters, digits
    // and hyphens.
    QTest::newRow("bad server") << withData(R"({"type": "password", "server": "my_host.com", "login": "a"})") << 2
                                << QStringList{"\"my_host.com\" is not a valid FQDN or IP address"};
    // One wrong value leads to two errors: the number is not taken over, so the server stays
    // empty, and the password rule then finds no server.
    QTest::newRow("numeric server")
        << withData(R"({"type": "password", "server": 1, "login": "a"})") << 2
        << QStringList{"\"server\" is not a string",
                       "It is not possible to use \"password type\" profile without server set. Profile name is \"Office\""};
    // A missing login has its own wording for password profiles, not the usual "not found", and
    // type 1 reports it as well.
    QTest::newRow("no login") << withData(R"({"type": "password", "server": "a.example.com"})") << 1
                              << QStringList{"Password profile must contain: \"login\""};
    // A login of the wrong type counts as present, so the "must contain" error of the row above
    // does not join the type error.
    QTest::newRow("numeric login") << withData(R"({"type": "password", "server": "a.example.com", "login": 7})") << 2
                                   << QStringList{"\"login\" is not a string"};
    // Password profiles may not connect automatically and need a server. Both rules are checked,
    // with autoconnect first; autoselect is set too but breaks no rule.
    QTest::newRow("password rules")
        << with(withData(R"({"type": "password", "login": "a"})"), "profile_options",
                parse(R"({"autoconnect": true, "autoselect": true})"))
        << 2
        << QStringList{"It is not possible to use autoconnect for \"password type\" profile. Profile name is \"Office\"",
                       "It is not possible to use \"password type\" profile without server set. Profile name is \"Office\""};
    // Without options the autoconnect rule has nothing to object to, but the server rule must
    // still run. The profile must not depend on the options being there.
    QTest::newRow("password rules need no options")
        << without(withData(R"({"type": "password", "login": "a"})"), "profile_options") << 2
        << QStringList{"\"profile_options\" not found",
                       "It is not possible to use \"password type\" profile without server set. Profile name is \"Office\""};
    // Reported once, unlike the port two rows on, because login is a key that the common data step
    // knows and the sso step does not.
    QTest::newRow("sso login v2") << with(validEntry(SsoData), "data", parse(R"({"type": "sso", "server": "a.example.com", "login": "x"})"))
                                  << 2 << QStringList{"Unexpected key: login"};
    QTest::newRow("sso login v1") << with(validEntry(SsoData), "data", parse(R"({"type": "sso", "server": "a.example.com", "login": "x"})"))
                                  << 1 << QStringList();
    // A key unknown to both the common and the sso data step is reported by each of them.
    QTest::newRow("sso unknown key") << with(validEntry(SsoData), "data", parse(R"({"type": "sso", "server": "a.example.com", "port": 1})"))
                                     << 2 << QStringList{"Unexpected key: port", "Unexpected key: port"};
    // The server error comes first, from the fields shared by all kinds, then the device fields in
    // their reading order, then the unexpected key. The server error must not appear a second time
    // from the device step.
    QTest::newRow("device common errors once")
        << with(validEntry(DeviceData), "data",
                parse(R"({"type": "device", "server": "-bad", "enable_device_vpn": "on", "cert_data": 3, "login": "x"})"))
        << 2
        << QStringList{"\"-bad\" is not a valid FQDN or IP address", "\"enable_device_vpn\" is not a bool",
                       "\"cert_data\" is not a string", "Unexpected key: login"};
    // This entry also lacks cert_data and enable_device_vpn, and still no error is expected under
    // type 1.
    QTest::newRow("device login v1")
        << with(validEntry(DeviceData), "data", parse(R"({"type": "device", "server": "a.example.com", "login": "x"})"))
        << 1 << QStringList();
    // Unexpected keys are looked for at the top level of the entry as well, again under full
    // validation and not under type 1, as the next row shows.
    QTest::newRow("unexpected entry key v2") << with(password, "comment", "x") << 2 << QStringList{"Unexpected key: comment"};
    QTest::newRow("unexpected entry key v1") << with(password, "comment", "x") << 1 << QStringList();

    // Every error of one entry in its documented place.
    QTest::newRow("order of one entry")
        << parse(R"({"id": 1, "profile_options": {"autoconnect": true, "zz": 1},
                     "data": {"type": "password", "server": "bad_host"}, "extra": 1})")
        << 2
        << QStringList{"\"id\" is not a string", "\"source\" not found", "\"name\" not found", "Unexpected key: zz",
                       "\"bad_host\" is not a valid FQDN or IP address", "Password profile must contain: \"login\"",
                       "It is not possible to use autoconnect for \"password type\" profile. Profile name is \"\"",
                       "Unexpected key: extra"};
    // The entry has a numeric id, a numeric autoconnect, a bad server and no name or login, and
    // all of that passes silently under type 0. Only the missing source is noticed, through the
    // value rule.
    QTest::newRow("no validation records only the source rule")
        << parse(R"({"id": 1, "profile_options": {"autoconnect": 2}, "data": {"type": "password", "server": "bad_host"}})")
        << 0 << QStringList{"\"source\" has incorrect value"};
}

void TestConfigProfileEntries::entryErrors()
{
    QFETCH(QJsonObject, entry);
    QFETCH(int, validation);
    QFETCH(QStringList, expected);
    // Compares whole lists, so the order of the errors and repeated errors count as much as their
    // texts.
    QCOMPARE(readErrors(entry, static_cast<ValidationType>(validation)), expected);
}

void TestConfigProfileEntries::fieldsOfValidEntries()
{
    // Shared by the three valid profiles below and checked once at the end. The profile of unknown
    // type gets a list of its own so that its error does not spoil that check.
    QList<QString> errors;
    const ProfileConfig password(validEntry(PasswordData), errors, ValidationType::FullValidation);
    QCOMPARE(password.name, QStringLiteral("Office"));
    QCOMPARE(password.source, ProfileSource::Json);
    QCOMPARE(password.id, Guid);
    // The pointer is checked before it is followed. QVERIFY leaves the function on failure, so the
    // lines below cannot run into a null pointer.
    QVERIFY(password.options);
    QVERIFY(password.options->autoselect);
    QVERIFY(!password.options->autoconnect);
    QVERIFY(password.options->readOnly);
    QVERIFY(password.data);
    QCOMPARE(password.data->type, ProfileType::Password);
    QCOMPARE(password.data->server, QStringLiteral("vpn.example.com"));
    QCOMPARE(password.data->login, QStringLiteral("alice"));

    const ProfileConfig sso(validEntry(SsoData), errors, ValidationType::FullValidation);
    // The type of the object matters here, not just the type field: toJson and copying depend on
    // the right data class being created.
    QVERIFY(dynamic_cast<const ProfileSSOData*>(sso.data.get()));
    QCOMPARE(sso.data->server, QStringLiteral("10.1.2.3"));

    const ProfileConfig device(validEntry(DeviceData), errors, ValidationType::FullValidation);
    const auto* cert = dynamic_cast<const ProfileCertData*>(device.data.get());
    QVERIFY(cert);
    QCOMPARE(cert->certData, QStringLiteral("/etc/cert.pem"));
    QVERIFY(cert->enableDeviceVpn);

    QList<QString> moreErrors;
    const ProfileConfig unknown(withData(R"({"type": "terminal"})"), moreErrors, ValidationType::FullValidation);
    // An unknown type leaves the data pointer null, so code using a profile has to check it before
    // following it.
    QVERIFY(!unknown.data);
    QVERIFY(unknown.options); // read to the end all the same
    QVERIFY(errors.isEmpty());
}

// Three spellings of one guid. All of them must end up as the braced lower-case form in Guid.
void TestConfigProfileEntries::idIsNormalised_data()
{
    QTest::addColumn<QString>("given");
    QTest::newRow("braced lower") << Guid;
    QTest::newRow("capitals without braces") << "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    QTest::newRow("braced capitals") << "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
}

void TestConfigProfileEntries::idIsNormalised()
{
    QFETCH(QString, given);
    QList<QString> errors;
    const ProfileConfig profile(with(validEntry(SsoData), "id", given), errors, ValidationType::FullValidation);
    QCOMPARE(profile.id, Guid);
    QVERIFY(errors.isEmpty());
}

void TestConfigProfileEntries::missingIdIsGenerated()
{
    QList<QString> errors;
    const QJsonObject entry = without(validEntry(SsoData), "id");
    // Has to be registered before the constructor runs. Each call covers one message, which is why
    // it is repeated for the second profile, and a message that never comes fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Generated uuid for profile config: \\{"));
    const ProfileConfig first(entry, errors, ValidationType::FullValidation);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Generated uuid for profile config: \\{"));
    const ProfileConfig second(entry, errors, ValidationType::FullValidation);
    QVERIFY(errors.isEmpty());
    // Only text already in normal form survives the trip through QUuid unchanged. The all-zero
    // guid would survive too, so the next line rules it out.
    QCOMPARE(QUuid::fromString(first.id).toString(), first.id);
    QVERIFY(!QUuid::fromString(first.id).isNull());
    // Both profiles come from the same entry, so the id must be newly generated on each read and
    // not derived from the content.
    QVERIFY(first.id != second.id);
}

void TestConfigProfileEntries::sourceIsReadCaseInsensitively()
{
    QList<QString> errors;
    // The temporary profile lives until the end of the full expression, so its source can be read
    // directly.
    QCOMPARE(ProfileConfig(with(validEntry(SsoData), "source", "JsOn"), errors, ValidationType::FullValidation).source,
             ProfileSource::Json);
    QCOMPARE(ProfileConfig(with(validEntry(SsoData), "source", "USER"), errors, ValidationType::FullValidation).source,
             ProfileSource::User);
    QCOMPARE(ProfileConfig(with(validEntry(SsoData), "source", "x"), errors, ValidationType::FullValidation).source,
             ProfileSource::Unknown);
}

void TestConfigProfileEntries::wrongTypesKeepDefaults()
{
    QList<QString> errors;
    // Near misses are included on purpose: the text "true" and the number 1 must not be converted
    // to a bool. Only the type inside data is valid, so that a data object is created at all.
    const QJsonObject entry = parse(R"({"id": [], "name": {}, "source": 3,
        "profile_options": {"autoselect": "true", "autoconnect": 1, "read_only": null},
        "data": {"type": "device", "server": false, "cert_data": {}, "enable_device_vpn": "true"}})");
    const ProfileConfig profile(entry, errors, ValidationType::FullValidation);
    QVERIFY(profile.id.isEmpty());
    QVERIFY(profile.name.isEmpty());
    QCOMPARE(profile.source, ProfileSource::Unknown);
    QVERIFY(!profile.options->autoselect && !profile.options->autoconnect && !profile.options->readOnly);
    const auto* cert = dynamic_cast<const ProfileCertData*>(profile.data.get());
    QVERIFY(cert);
    QVERIFY(cert->server.isEmpty());
    QVERIFY(cert->certData.isEmpty());
    QVERIFY(!cert->enableDeviceVpn);
    // Three errors come from id, name and source, three from the options and three from server,
    // cert_data and enable_device_vpn. No further error about the source value is added under full
    // validation.
    QCOMPARE(errors.size(), 9);
}

void TestConfigProfileEntries::toJsonRoundTrips_data()
{
    QTest::addColumn<QJsonObject>("entry");
    QTest::newRow("password") << validEntry(PasswordData);
    QTest::newRow("sso") << validEntry(SsoData);
    QTest::newRow("device") << validEntry(DeviceData);
    // An empty text and a false flag must still be written. If toJson left out default values, the
    // comparison with the entry would fail.
    QTest::newRow("device switched off")
        << validEntry(R"({"type": "device", "server": "gw.example.com", "cert_data": "", "enable_device_vpn": false})");
}

void TestConfigProfileEntries::toJsonRoundTrips()
{
    QFETCH(QJsonObject, entry);
    QList<QString> errors;
    const ProfileConfig profile(entry, errors, ValidationType::FullValidation);
    QVERIFY(errors.isEmpty());
    const QJsonObject written = profile.toJson(Option::NoReplacement);
    // Objects are compared by keys and values, so the order of writing is irrelevant, but a key
    // that is lost or added fails the test.
    QCOMPARE(written, entry);

    // What was written reads back to the same entry.
    const ProfileConfig reread(written, errors, ValidationType::FullValidation);
    QVERIFY(errors.isEmpty());
    QCOMPARE(reread.toJson(Option::NoReplacement), written);
}

void TestConfigProfileEntries::loginReplacement_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<int>("option");
    QTest::addColumn<QJsonValue>("written");
    QTest::addColumn<bool>("warns");
    // QJsonObject::value returns Undefined for a missing key, so this value can stand in the table
    // for "login not written".
    const QJsonValue absent(QJsonValue::Undefined);
    QTest::newRow("env kept as stored") << "Env::USER" << 0 << QJsonValue("Env::USER") << false;
    // With option 1 a login that starts with Env:: is written as an empty text, and a warning is
    // logged. The key itself stays in the JSON.
    QTest::newRow("env replaced by empty") << "Env::USER" << 1 << QJsonValue("") << true;
    QTest::newRow("env left out") << "Env::USER" << 2 << absent << false;
    // A negative option drops the login even when it has no Env:: prefix.
    QTest::newRow("negative option leaves out") << "alice" << -1 << absent << false;
    // Option 1 only touches logins with the prefix, so a plain one passes through without a
    // warning.
    QTest::newRow("plain login kept") << "alice" << 1 << QJsonValue("alice") << false;
    QTest::newRow("prefix is case-sensitive") << "env::USER" << 1 << QJsonValue("env::USER") << false;
}

void TestConfigProfileEntries::loginReplacement()
{
    QFETCH(QString, login);
    QFETCH(int, option);
    QFETCH(QJsonValue, written);
    QFETCH(bool, warns);
    QJsonObject data = parse(PasswordData);
    data.insert("login", login);
    QList<QString> errors;
    const ProfileConfig profile(with(validEntry(PasswordData), "data", data), errors, ValidationType::FullValidation);
    // The message is expected only in the row that warns, because an expected message that does
    // not arrive makes the test fail.
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QStringLiteral("Environment variable replacement is not supported via Env:: "
                                                          "for \"%1\"").arg(login).toUtf8().constData());
    const QJsonObject json = profile.toJson(static_cast<Option>(option));
    const QJsonObject writtenData = json.value("data").toObject();
    QCOMPARE(writtenData.value("login"), written);
    // Tells a key that is absent from one written with an empty text, the difference between
    // options 2 and 1 for an Env:: login.
    QCOMPARE(writtenData.contains("login"), !written.isUndefined());
    // The stored login itself never changes.
    QCOMPARE(profile.data->login, login);
}

void TestConfigProfileEntries::copyKeepsKindAndValues()
{
    QList<QString> errors;
    // Held by pointer so that the original can be destroyed before the copy is examined. The extra
    // key causes exactly one error under full validation, "Unexpected key: comment".
    auto original = std::make_unique<ProfileConfig>(with(validEntry(DeviceData), "comment", 1), errors,
                                                    ValidationType::FullValidation);
    QCOMPARE(original->errors.size(), 1);
    const ProfileConfig copy(*original);
    // Different addresses show that the copy does not share its objects. This has to be compared
    // while the original is still alive.
    QVERIFY(copy.data.get() != original->data.get());
    QVERIFY(copy.options.get() != original->options.get());
    // Taken before the reset, since the original cannot be asked afterwards.
    const QJsonObject expected = original->toJson(Option::NoReplacement);
    original.reset();
    // The copy outlives its original, so it owns objects of its own, of the same kinds.
    QVERIFY(dynamic_cast<const ProfileCertData*>(copy.data.get()));
    QCOMPARE(copy.toJson(Option::NoReplacement), expected);
    QCOMPARE(copy.validationType, ValidationType::FullValidation);

    const ProfileConfig sso(validEntry(SsoData), errors, ValidationType::SimpleValidation);
    // Starts as a different kind with a different validation type, so the assignment must replace
    // the data object and not just fill the old one with new values.
    ProfileConfig assigned(validEntry(PasswordData), errors, ValidationType::FullValidation);
    assigned = sso;
    QVERIFY(dynamic_cast<const ProfileSSOData*>(assigned.data.get()));
    QCOMPARE(assigned.toJson(Option::NoReplacement), sso.toJson(Option::NoReplacement));
    QCOMPARE(assigned.validationType, ValidationType::SimpleValidation);
}

// The class with Q_OBJECT is declared in a .cpp file, so the moc output has to be included below
// it; without that the program would not link.
QTEST_GUILESS_MAIN(TestConfigProfileEntries)
#include "test_config_profile_entries.moc"
