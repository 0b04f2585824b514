// The client channel of the real agent-service, driven over "/tmp/Kavro" in a private /tmp.

#include "Prerequisite.h"
#include "PrivateTmpTestMain.h"
#include "ServiceTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <functional>
#include <QJsonArray>
#include <QSettings>

using namespace servicetest;

namespace {

// The tests use this key to seed and inspect the user settings directly, beside the channel. Its
// leading number agrees with the 20.1.652 that clientVersion() expects the service to accept.
const QString storedConfigKey = QStringLiteral("20.1.652.0/JsonConfig/customConfig");

// A document the service accepts: it has "gui_client_options" and a non-empty "profiles", the two
// things setInvalidConfiguration() shows being reported when absent. The login "Env::USER" matters
// too, because configurationSetGetPrint() relies on get and print treating it differently.
const char* const validConfig = R"({"gui_client_options": {"deny_save_profile_password": false,
    "deny_create_profiles": true},
  "profiles": [{"id": "{6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b}", "name": "Office", "source": "json",
    "profile_options": {"autoselect": true, "autoconnect": false, "read_only": false},
    "data": {"type": "password", "server": "utm.corp.test", "login": "Env::USER"}}]})";

// Builds a numbered request. The Undefined default leaves the "message" key out altogether, so
// request(10) is {"message_type":10}, while an explicit JSON null would still be inserted.
QJsonObject request(int messageType, const QJsonValue& message = QJsonValue::Undefined)
{
    QJsonObject object{{QStringLiteral("message_type"), messageType}};
    if (!message.isUndefined())
        object.insert(QStringLiteral("message"), message);
    return object;
}

// Qt's JSON lookups turn a missing key, a wrong type or an empty array into an empty value, so an
// unexpected document ends as an empty object here and the caller's comparison decides.
QJsonObject loginOfFirstProfile(const QJsonObject& document)
{
    return document.value(QStringLiteral("profiles")).toArray().first().toObject().value(QStringLiteral("data")).toObject();
}

} // namespace

// Drives one real service process per test through its socket. QtTest calls init() and cleanup()
// around every test function and every data row, so no process or connection is carried over.
// Tests acting as the administrator talk through `client` from this process, which needs root.
// Tests acting as an ordinary user start the service alone and run a helper program as "nobody".
class TestClientChannel : public QObject {
    Q_OBJECT

    std::unique_ptr<lab::ServiceProcess> service;
    // Created unconnected by init() and connected by startServed(). It is declared after
    // `service`, so that it is also destroyed before it.
    std::unique_ptr<lab::ChannelClient> client;

    // Returns true only once "device_state" has arrived. A test that notes received.size()
    // afterwards is therefore past the opening messages and cannot take one of them for an answer.
    // Settings the service should find at its start must be written before this call.
    bool startServed()
    {
        return service->start() && connectServed(*client);
    }

    // The reply to a request that has one, taken from the messages after `from`.
    QJsonObject replyTo(const QJsonObject& object, int replyType)
    {
        // Noted before sending, so that an earlier reply of the same type is not matched.
        // configurationSetGetPrint(), for example, asks for type 14 more than once on one
        // connection.
        const qsizetype from = client->received.size();
        client->send(object);
        // A reply that does not come within the time limit gives an empty object, so the caller's
        // comparison fails instead of an empty optional being read.
        return client->waitForMessageType(replyType, 5000, from).value_or(QJsonObject());
    }

private slots:
    // QtTest runs this before the other tests, and a skip here skips them all. Without the private
    // /tmp the service would listen on the "/tmp/Kavro" that the whole machine shares.
    void initTestCase()
    {
        KAVRO_REQUIRE(lab::insidePrivateTmp(), "needs root for a private /tmp");
    }

    // Only creates the objects. Starting is left to each test, because several of them first write
    // settings that the service has to find when it starts.
    void init()
    {
        service = std::make_unique<lab::ServiceProcess>(agentServicePath());
        client = std::make_unique<lab::ChannelClient>();
    }

    // Runs after failed tests as well, since a failing QVERIFY or QCOMPARE merely returns from the
    // test function. The client goes first, and the log has to be read before the service object
    // that holds it is destroyed.
    void cleanup()
    {
        client.reset();
        if (QTest::currentTestFailed())
            qInfo().noquote() << "service log:\n" + QString::fromUtf8(service->log());
        service.reset();
    }

    // An unset address is a case of its own: the opening messages then lack the "utm_address" line
    // instead of carrying an empty value.
    void openingMessagesInOrder_data()
    {
        QTest::addColumn<QString>("utmAddress");
        QTest::newRow("no address") << QString();
        QTest::newRow("address set") << QStringLiteral("utm.corp.test");
    }

    // Compares the whole list, so an additional, missing or reordered message fails the test. The
    // list is complete at that point because startServed() waits for "device_state", the last of
    // them.
    void openingMessagesInOrder()
    {
        QFETCH(QString, utmAddress);
        if (!utmAddress.isEmpty())
            service->setSystemSetting(QStringLiteral("UtmAddress"), utmAddress);
        QVERIFY(startServed());

        QList<QJsonObject> expected;
        // The address precedes the authorization state, so this entry has to be added before the
        // fixed three.
        if (!utmAddress.isEmpty())
            expected << QJsonObject{{"type", "control"}, {"subject", "utm_address"}, {"value", utmAddress}};
        expected << json(R"({"type":"auth_state","state":0,"message":"Not authorized","timeout":0,"permanent":false})")
                 << json(R"({"message_type":4,"device_vpn_enabled":false})")
                 << json(R"({"type":"device_state","state":0,"message":"Kavro Device VPN disconnected. "})");
        QCOMPARE(client->received, expected);
    }

    // Each row lists locales sent one after another on the same connection, with the texts
    // expected after each. `wrongRequest` is checked once at the end, in the language of the last
    // locale.
    void clientLocale_data()
    {
        QTest::addColumn<QStringList>("locales");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("deviceTexts"); // the Device VPN line, told again
        QTest::addColumn<QString>("wrongRequest"); // a text of the channel itself, afterwards
        const QString deviceRu = QStringLiteral("Kavro Device VPN отключен. ");
        const QString deviceEn = QStringLiteral("Kavro Device VPN disconnected. ");
        QTest::newRow("Russian") << QStringList{"ru_RU"} << QStringList{QStringLiteral("Не авторизован")}
                                 << QStringList{deviceRu} << QStringLiteral("Неверный запрос");
        QTest::newRow("English") << QStringList{"en_US"} << QStringList{"Not authorized"} << QStringList{deviceEn}
                                 << "Wrong request";
        // Shows that a locale can be replaced on a live connection: the second pass expects
        // English again after the Russian texts.
        QTest::newRow("Russian, then back to English")
            << QStringList{"ru_RU", "en_US"} << QStringList{QStringLiteral("Не авторизован"), "Not authorized"}
            << QStringList{deviceRu, deviceEn} << "Wrong request";
        // A locale without translations falls back to the English texts and leaves a line in the
        // service's log.
        QTest::newRow("no catalogue") << QStringList{"de_DE"} << QStringList{"Not authorized"} << QStringList{deviceEn}
                                      << "Wrong request";
    }

    // A locale change makes the service repeat both the authorization state and the Device VPN
    // state in the new language. The first comes as "update_auth_state", not as the "auth_state"
    // of the opening messages.
    void clientLocale()
    {
        QFETCH(QStringList, locales);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, deviceTexts);
        QFETCH(QString, wrongRequest);
        QVERIFY(startServed());
        for (qsizetype i = 0; i < locales.size(); ++i) {
            // Both answers are searched from this one position, so the test does not depend on
            // which of them arrives first. Taking it anew in each pass keeps the second locale
            // from matching the first one's answers.
            const qsizetype from = client->received.size();
            client->send({{"type", "client_locale"}, {"locale", locales.at(i)}});
            const auto reply = client->waitForType(QStringLiteral("update_auth_state"), 5000, from);
            QVERIFY(reply);
            QCOMPARE(reply->value("state").toInt(), 0);
            QCOMPARE(reply->value("message").toString(), texts.at(i));
            const auto device = client->waitForType(QStringLiteral("device_state"), 5000, from);
            QVERIFY(device);
            QCOMPARE(device->value("message").toString(), deviceTexts.at(i));
        }
        // An unknown "type" provokes a text from the channel itself, which shows that the locale
        // also applies to later messages and not just to the repeated states.
        const qsizetype from = client->received.size();
        client->send({{"type", "no_such_request"}});
        const auto reply = client->waitForType(QStringLiteral("message"), 5000, from);
        QVERIFY(reply);
        QCOMPARE(reply->value("message").toString(), wrongRequest);
        if (locales.contains("de_DE"))
            QVERIFY(service->waitForLog("Unable to get translation. Current client locale: de_DE"));
    }

    // The first row is the only one accepted. Each of the others departs from it in one respect:
    // the case of the maker's name, a patch number of 653 instead of 652, or no version numbers at
    // all.
    void clientVersion_data()
    {
        QTest::addColumn<QJsonObject>("version");
        QTest::addColumn<bool>("refused");
        QTest::newRow("same maker and version")
            << json(R"({"type":"client_version","company_name":"Kavro","version_major":20,"version_minor":1,"version_patch":652})")
            << false;
        QTest::newRow("other maker")
            << json(R"({"type":"client_version","company_name":"kavro","version_major":20,"version_minor":1,"version_patch":652})")
            << true;
        QTest::newRow("newer patch")
            << json(R"({"type":"client_version","company_name":"Kavro","version_major":20,"version_minor":1,"version_patch":653})")
            << true;
        QTest::newRow("no numbers") << json(R"({"type":"client_version","company_name":"Kavro"})") << true;
    }

    // An accepted version gets no answer, so the absence of a refusal has to be proved by a later
    // reply and not by waiting for a timeout.
    void clientVersion()
    {
        QFETCH(QJsonObject, version);
        QFETCH(bool, refused);
        QVERIFY(startServed());
        const qsizetype from = client->received.size();
        client->send(version);
        // The print reply marks the point by which a refusal would have arrived.
        client->send(request(10));
        QVERIFY(client->waitForMessageType(14, 5000, from));
        // The refusal is a message of type 3 with an empty command list. It is looked for only
        // after `from`, and the match is on the complete object.
        const QJsonObject restart = json(R"({"message_type":3,"client_command":[]})");
        QCOMPARE(client->received.mid(from).contains(restart), refused);
    }

    // Covers how the service picks a handler from "message_type" and "type". The rows with 0
    // expect "Wrong request", the others the type of the reply that proves which handler ran.
    void dispatch_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("replyType"); // 0: "Wrong request"
        QTest::newRow("type is case-sensitive") << QByteArray(R"({"type":"Authorize"})") << 0;
        QTest::newRow("unknown type") << QByteArray(R"({"type":"hello"})") << 0;
        QTest::newRow("type not a string") << QByteArray(R"({"type":5})") << 0;
        QTest::newRow("message_type as a string") << QByteArray(R"({"message_type":"9"})") << 0;
        QTest::newRow("neither key") << QByteArray(R"({})") << 0;
        QTest::newRow("unknown message_type") << QByteArray(R"({"message_type":99})") << 0;
        QTest::newRow("message_type never sent by clients") << QByteArray(R"({"message_type":1})") << 0;
        // A number that does not fit an int is answered as an unknown request and is not turned
        // into some other, possibly valid, type.
        QTest::newRow("message_type beyond int") << QByteArray(R"({"message_type":1e300})") << 0;
        // The fraction is dropped: 9.9 is handled as 9, whose reply has type 13.
        QTest::newRow("message_type truncated") << QByteArray(R"({"message_type":9.9})") << 13;
        // With both keys present the number decides: 10 is answered with 14, and "unauthorize" has
        // no effect of its own.
        QTest::newRow("number wins over type") << QByteArray(R"({"message_type":10,"type":"unauthorize"})") << 14;
    }

    // Expects exactly one message for the tested line, followed by the marker's reply. The final
    // size check catches an additional message that arrived together with them.
    void dispatch()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, replyType);
        QVERIFY(startServed());
        const qsizetype from = client->received.size();
        // Sent as raw bytes, so the service gets the line exactly as the row spells it. The line
        // feed ends the message.
        client->sendLine(line + '\n');
        client->send(request(10)); // marker: everything the line caused arrives before its reply
        QVERIFY(client->waitForCount(from + 2));
        const QJsonObject reply = client->received.at(from);
        if (replyType == 0)
            QCOMPARE(reply, json(R"({"type":"message","level":2,"message":"Wrong request"})"));
        else
            QCOMPARE(reply.value("message_type").toInt(), replyType);
        QCOMPARE(client->received.at(from + 1).value("message_type").toInt(), 14);
        QCOMPARE(client->received.size(), from + 2);
    }

    // Already being unauthorized is reported as a state, not as an error. The search starts after
    // the opening messages because they contain an "auth_state" too, with the text "Not
    // authorized".
    void unauthorizeWhileUnauthorized()
    {
        QVERIFY(startServed());
        const qsizetype from = client->received.size();
        client->send(json(R"({"type":"unauthorize"})"));
        const auto state = client->waitForType(QStringLiteral("auth_state"), 5000, from);
        QVERIFY(state);
        QCOMPARE(*state, json(R"({"type":"auth_state","state":0,"message":"Already unauthorized","timeout":0,"permanent":false})"));
    }

    // Follows one configuration through its life: absent, set, read back in both ways, and served
    // again after a restart. The requests are 7 to set (reply 11), 9 to get (reply 13) and 10 to
    // print (reply 14).
    void configurationSetGetPrint()
    {
        QVERIFY(startServed());
        // With nothing stored the two ways of reading differ: print answers "Error", while get
        // answers with a default marker. That marker is a string containing JSON text, not a JSON
        // object.
        QCOMPARE(replyTo(request(10), 14), json(R"({"message_type":14,"message":"Error"})"));
        QCOMPARE(replyTo(request(9), 13),
                 (QJsonObject{{"message_type", 13}, {"message", QStringLiteral("{\"default_config\": true}")}}));

        QCOMPARE(replyTo(request(7, json(validConfig)), 11), json(R"({"message_type":11,"message":"OK"})"));
        QVERIFY(service->userSetting(storedConfigKey).isValid());

        // Logins taken from the environment are not handed to the client; printing shows them.
        const QJsonObject got = replyTo(request(9), 13).value("message").toObject();
        QCOMPARE(loginOfFirstProfile(got).value("login").toString(), QString());
        QCOMPARE(got.value("gui_client_options").toObject().value("deny_create_profiles").toBool(), true);
        const QJsonObject printed = replyTo(request(10), 14).value("message").toObject();
        QCOMPARE(loginOfFirstProfile(printed).value("login").toString(), QStringLiteral("Env::USER"));

        // What was stored is what the next start serves.
        client.reset();
        // The same ServiceProcess object is started again, so the second run finds the settings
        // the first one wrote. A new client is needed because the old connection ended with the
        // first run.
        service->stop();
        client = std::make_unique<lab::ChannelClient>();
        QVERIFY(startServed());
        QCOMPARE(replyTo(request(10), 14).value("message").toObject(), printed);
    }

    // The expected replies are compared as plain text: they look like JSON but have unquoted words
    // in the list, so a parser would reject them. All problems found are reported in one reply,
    // not just the first.
    void setInvalidConfiguration_data()
    {
        QTest::addColumn<QJsonValue>("document");
        QTest::addColumn<QString>("reply");
        QTest::newRow("two problems") << QJsonValue(json(R"({"profiles":[]})"))
                                      << R"({"errors": ["gui_client_options" not found,json error: "profiles" is empty]})";
        QTest::newRow("not an object")
            << QJsonValue(QStringLiteral("text"))
            << R"({"errors": ["gui_client_options" not found,"profiles" not found,Json is empty]})";
    }

    // A refused document must leave no trace: nothing appears under the stored key, and print
    // still answers as if no configuration had ever been set.
    void setInvalidConfiguration()
    {
        QFETCH(QJsonValue, document);
        QFETCH(QString, reply);
        QVERIFY(startServed());
        QCOMPARE(replyTo(request(7, document), 11), (QJsonObject{{"message_type", 11}, {"message", reply}}));
        QVERIFY(!service->userSetting(storedConfigKey).isValid());
        QCOMPARE(replyTo(request(10), 14).value("message").toString(), QStringLiteral("Error"));
    }

    // Writes the document past the channel, which would have refused it. The service checks what
    // it reads as well, and then gives the same two answers as with nothing stored.
    void storedConfigurationWithErrorsCountsAsAbsent()
    {
        service->setUserSetting(storedConfigKey, QStringLiteral(R"({"profiles": []})"));
        QVERIFY(startServed());
        QCOMPARE(replyTo(request(9), 13).value("message").toString(), QStringLiteral("{\"default_config\": true}"));
        QCOMPARE(replyTo(request(10), 14).value("message").toString(), QStringLiteral("Error"));
    }

    void resetConfiguration_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("stored: OK and restart") << true;
        QTest::newRow("nothing stored: Error") << false;
    }

    // A successful reset ends the process with exit code 0 after the reply, so the test waits for
    // that end before it looks at the settings. With nothing to reset, the service answers "Error"
    // and keeps serving.
    void resetConfiguration()
    {
        QFETCH(bool, stored);
        if (stored)
            service->setUserSetting(storedConfigKey, QString::fromUtf8(validConfig));
        QVERIFY(startServed());
        const QJsonObject reply = replyTo(request(8), 12);
        QCOMPARE(reply.value("message").toString(), stored ? QStringLiteral("OK") : QStringLiteral("Error"));
        if (stored) {
            QVERIFY(service->waitForFinished());
            QCOMPARE(service->exitStatus(), QProcess::NormalExit);
            QCOMPARE(service->exitCode(), 0);
            QVERIFY(!service->userSetting(storedConfigKey).isValid());
        } else {
            QVERIFY(service->isRunning());
            QCOMPARE(replyTo(request(10), 14).value("message").toString(), QStringLiteral("Error"));
        }
    }

    void unwritableStorageIsNoSuccess_data()
    {
        QTest::addColumn<QJsonObject>("requestObject");
        QTest::addColumn<int>("replyType");
        QTest::newRow("set") << request(7, json(validConfig)) << 11;
        QTest::newRow("reset") << request(8) << 12;
    }

    // The answer to set and reset must depend on whether the change reached storage. After a
    // failed reset the service also has to stay up, although a successful one ends it.
    void unwritableStorageIsNoSuccess()
    {
        QFETCH(QJsonObject, requestObject);
        QFETCH(int, replyType);
        const QString stored = QStringLiteral(R"({"profiles": []})");
        service->setUserSetting(storedConfigKey, stored);
        QVERIFY(startServed());
        // A directory in place of the settings file makes every write fail.
        const QString file = service->userSettingsPath();
        // Moved away after the start, so the service has already read the file, and kept under
        // another name so that the old content can be compared at the end.
        QVERIFY(QFile::rename(file, file + QStringLiteral(".saved")));
        QVERIFY(QDir().mkdir(file));

        QCOMPARE(replyTo(requestObject, replyType).value("message").toString(), QStringLiteral("Error"));
        QVERIFY(service->isRunning());
        // The folder can be removed only while it is empty, so this also fails if something was
        // written into it. The original file then returns to its place for the last check.
        QVERIFY(QDir().rmdir(file));
        QVERIFY(QFile::rename(file + QStringLiteral(".saved"), file));
        QCOMPARE(service->userSetting(storedConfigKey).toString(), stored);
    }

    // Sets a profile as administrator and expects it back unchanged in the reply, in the settings
    // and from a later get. "enabled" is false here because an enabled profile with this missing
    // certificate would be switched off again.
    void deviceVpnConfigFromAdministrator()
    {
        QVERIFY(startServed());
        const QJsonObject profile{{"localCertificate", "/nonexistent/device.pem"}, {"enabled", false}, {"host", "utm.corp.test"}};
        const QJsonObject set = replyTo({{"type", "devicevpn_config_set"}, {"device_vpn_config_object", profile}}, 2);
        QCOMPARE(set, (QJsonObject{{"message_type", 2}, {"device_vpn_config_object", profile}}));
        QCOMPARE(service->userSetting("device/host").toString(), QStringLiteral("utm.corp.test"));
        QCOMPARE(replyTo({{"type", "devicevpn_config_get"}}, 2), set);
    }

    // A profile change that did not reach storage is answered as failed and does not show later.
    void deviceVpnProfileNotSavedIsNoSuccess()
    {
        // The old host gives the later checks something to tell apart: "old.test" must survive and
        // "new.test" must not show up anywhere.
        service->setUserSetting(QStringLiteral("device/host"), QStringLiteral("old.test"));
        QVERIFY(startServed());
        // The settings stay readable but no write reaches them, not even root's.
        const QString folder = QFileInfo(service->userSettingsPath()).absolutePath();
        // Binding the folder onto itself gives it a mount of its own, so the following remount can
        // make just this folder read-only and not the file system it lies on.
        QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}), 0);
        const bool readOnly = QProcess::execute(QStringLiteral("mount"),
            {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder}) == 0;
        // Declared outside the branch because the replies are checked only after the folder has
        // been unmounted.
        QJsonObject set;
        QJsonObject get;
        if (readOnly) {
            const QJsonObject profile{{"localCertificate", "/nonexistent/device.pem"}, {"enabled", false}, {"host", "new.test"}};
            set = replyTo({{"type", "devicevpn_config_set"}, {"device_vpn_config_object", profile}}, 2);
            get = replyTo({{"type", "devicevpn_config_get"}}, 2);
        }
        // Comes before the checks of the replies: a failing QCOMPARE returns from the function at
        // once, which would leave the read-only mount in place.
        QCOMPARE(QProcess::execute(QStringLiteral("umount"), {folder}), 0);
        QVERIFY(readOnly);

        // A failed set answers with "Error" and the profile still in force, and a later get
        // agrees. This shows that the new profile was not kept in memory either.
        QCOMPARE(set.value("message").toString(), QStringLiteral("Error"));
        QCOMPARE(set.value("device_vpn_config_object").toObject().value("host"), QJsonValue("old.test"));
        QCOMPARE(get.value("device_vpn_config_object").toObject().value("host"), QJsonValue("old.test"));
        QCOMPARE(service->userSetting("device/host").toString(), QStringLiteral("old.test"));
        QVERIFY(service->isRunning());
    }

    // Malformed requests from an ordinary user: each answered as the channel answers it, and the
    // same connection still serves the next request.
    void malformedRequestsLeaveTheConnectionUsable_data()
    {
        QTest::addColumn<QByteArray>("line");
        // "wrong", a "type", a "message_type" number, "none", or "session" (handed to the user
        // session, which answers in its own time: no "Wrong request")
        QTest::addColumn<QString>("answer");
        // Two depths on either side of the parser's limit. With the enclosing object, 600 brackets
        // make 601 levels, which still parse and get "Wrong request". 3000 make 3001, which do not
        // parse and get no answer, like any other text that is not JSON.
        const QByteArray deep = QByteArray(600, '[') + QByteArray(600, ']');
        const QByteArray tooDeep = QByteArray(3000, '[') + QByteArray(3000, ']');
        QTest::newRow("not JSON") << QByteArray("this is not JSON") << "none";
        QTest::newRow("array") << QByteArray("[1,2]") << "none";
        QTest::newRow("string") << QByteArray(R"("text")") << "none";
        QTest::newRow("nesting beyond the parser") << QByteArray(R"({"a":)" + tooDeep + "}") << "none";
        QTest::newRow("deep nesting") << QByteArray(R"({"a":)" + deep + "}") << "wrong";
        QTest::newRow("message_type string") << QByteArray(R"({"message_type":"7"})") << "wrong";
        QTest::newRow("message_type object") << QByteArray(R"({"message_type":{"a":1}})") << "wrong";
        QTest::newRow("message_type beyond int") << QByteArray(R"({"message_type":-1e300})") << "wrong";
        QTest::newRow("message_type negative") << QByteArray(R"({"message_type":-9})") << "wrong";
        QTest::newRow("type null") << QByteArray(R"({"type":null})") << "wrong";
        QTest::newRow("type array") << QByteArray(R"({"type":["authorize"]})") << "wrong";
        QTest::newRow("authorize, wrong types") << QByteArray(R"({"type":"authorize","utm_host":5,"login":[],"password":{}})") << "session";
        QTest::newRow("sso_authorize, wrong types") << QByteArray(R"({"type":"sso_authorize","utm_host":true,"dc_domain":1})") << "session";
        QTest::newRow("sso_token, wrong type") << QByteArray(R"({"type":"sso_token","token":7})") << "none";
        QTest::newRow("2fa_code, wrong type") << QByteArray(R"({"type":"2fa_code","2fa_code":123456})") << "none";
        QTest::newRow("client_locale, wrong type") << QByteArray(R"({"type":"client_locale","locale":42})") << "update_auth_state";
        // Fields of the wrong type count as a mismatch, so the answer is the version refusal, type
        // 3, and not "Wrong request".
        QTest::newRow("client_version, wrong types")
            << QByteArray(R"({"type":"client_version","company_name":1,"version_major":"20","version_minor":null,"version_patch":1e300})") << "3";
        // From here on the requests need administrator rights, which "nobody" lacks. They are
        // refused without any message to the client, whatever their content.
        QTest::newRow("set configuration, not an object, refused") << QByteArray(R"({"message_type":7,"message":"x"})") << "none";
        QTest::newRow("reset configuration, refused") << QByteArray(R"({"message_type":8,"message":[]})") << "none";
        QTest::newRow("Device VPN set, wrong types, refused")
            << QByteArray(R"({"type":"devicevpn_config_set","device_vpn_config_object":"x"})") << "none";
        QTest::newRow("Device VPN get, refused") << QByteArray(R"({"type":"devicevpn_config_get","x":[1]})") << "none";
    }

    // The tested line and a print request go out together from the unprivileged client. Exit code
    // 0 already means that a reply of type 14 came back, so the connection outlived the malformed
    // line.
    void malformedRequestsLeaveTheConnectionUsable()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, answer);
        QVERIFY(service->start());
        // The marker is repeated because some of these lines can hold up the ones sent with them
        // until more data arrives.
        const UnprivilegedRun run = runUnprivilegedLines(14, {line, compact(request(10))}, true);
        QCOMPARE(run.exitCode, 0);
        // Finds the first "device_state", the end of the opening messages. It has to be the first,
        // since a locale change makes the service send another one that belongs to the answer.
        qsizetype opening = 0;
        while (opening < run.received.size() && run.received.at(opening).value("type") != QJsonValue("device_state"))
            ++opening;
        // The marker may have been repeated: its replies are set aside.
        QList<QJsonObject> caused;
        for (const QJsonObject& object : run.received.mid(opening + 1))
            if (object.value("message_type").toInt() != 14)
                caused << object;
        QVERIFY(std::any_of(run.received.begin(), run.received.end(),
                            [](const QJsonObject& o) { return o.value("message_type").toInt() == 14; }));
        const auto hasAnswer = [&caused](const std::function<bool(const QJsonObject&)>& match) {
            return std::any_of(caused.begin(), caused.end(), match);
        };
        const QJsonObject wrongRequest = json(R"({"type":"message","level":2,"message":"Wrong request"})");
        // The three words are tested before the number, because toInt() gives 0 for them just as
        // for a "type" name. So "3" is looked up as message_type 3, and "update_auth_state" as a
        // type. "none" and "wrong" demand the exact list, while the last two branches allow other
        // messages beside the expected one.
        if (answer == QLatin1String("none"))
            QCOMPARE(caused, QList<QJsonObject>());
        else if (answer == QLatin1String("session"))
            QVERIFY(!caused.contains(wrongRequest));
        else if (answer == QLatin1String("wrong"))
            QCOMPARE(caused, QList<QJsonObject>{wrongRequest});
        else if (answer.toInt() > 0)
            QVERIFY(hasAnswer([&answer](const QJsonObject& o) { return o.value("message_type").toInt() == answer.toInt(); }));
        else
            QVERIFY(hasAnswer([&answer](const QJsonObject& o) { return o.value("type").toString() == answer; }));
        QVERIFY(service->isRunning());
    }

    // An enabled profile whose certificate cannot be used is accepted and answered, but the
    // service then stores it as disabled. A client that connects afterwards must be told so in its
    // opening messages.
    void enabledDeviceVpnWithoutCertificateIsSwitchedOff()
    {
        QVERIFY(startServed());
        const QJsonObject profile{{"localCertificate", "/nonexistent/device.pem"}, {"enabled", true}, {"host", "utm.corp.test"}};
        QVERIFY(!replyTo({{"type", "devicevpn_config_set"}, {"device_vpn_config_object", profile}}, 2).isEmpty());
        // Waiting for this line ensures that the certificate has been checked before the stored
        // flag is read.
        QVERIFY(service->waitForLog("Empty or invalid key or certificate in profile for DeviceVPN"));
        QCOMPARE(service->userSetting("device/enabled").toBool(), false);

        // Until the service has seen the client go, a new one would be turned away.
        client.reset();
        QVERIFY(service->waitForLog("client disconnected, socket:"));
        client = std::make_unique<lab::ChannelClient>();
        QVERIFY(connectServed(*client));
        QVERIFY(client->received.contains(json(R"({"message_type":4,"device_vpn_enabled":false})")));
        QVERIFY(service->isRunning());
    }

    // Each row pairs a request with the log line of its refusal. The log is the place to look
    // because the client itself gets no answer to a refused request.
    void administratorRequestsRefusedToOthers_data()
    {
        QTest::addColumn<QJsonObject>("requestObject");
        QTest::addColumn<QByteArray>("logLine");
        QTest::newRow("set configuration") << request(7, json(validConfig))
                                           << QByteArray("processSetJsonConfigAndResponse error. client must run as administrator group.");
        QTest::newRow("reset configuration") << request(8)
                                             << QByteArray("processResetJsonConfigAndResponse error. client must run as administrator group.");
        QTest::newRow("set Device VPN")
            << json(R"({"type":"devicevpn_config_set","device_vpn_config_object":{"localCertificate":"/x.pem","enabled":false,"host":"evil.test"}})")
            << QByteArray("onDeviceVpnConfigSet error. client must run as administrator group.");
        QTest::newRow("get Device VPN") << json(R"({"type":"devicevpn_config_get"})")
                                        << QByteArray("onDeviceVpnConfigGet error. client must run as administrator group.");
    }

    void administratorRequestsRefusedToOthers()
    {
        QFETCH(QJsonObject, requestObject);
        QFETCH(QByteArray, logLine);
        // Both values are present before the start, so a set or reset that slipped through would
        // change or remove them and fail the comparisons at the end.
        service->setUserSetting(storedConfigKey, QString::fromUtf8(validConfig));
        service->setUserSetting("device/host", "utm.corp.test");
        QVERIFY(service->start());

        // The print request after it shows the channel still answers, and that nothing came first.
        const UnprivilegedRun run = runUnprivileged(14, {requestObject, request(10)});
        QCOMPARE(run.exitCode, 0);
        // Three opening messages, as no "UtmAddress" is set, plus the reply to the print request.
        // A fourth kind of message, such as an answer to the refused request, would make it five.
        QCOMPARE(run.received.size(), 4);
        QVERIFY(std::any_of(run.received.begin(), run.received.end(),
                            [](const QJsonObject& o) { return o.value("message_type").toInt() == 14; }));
        QVERIFY(service->waitForLog(logLine));

        QVERIFY(service->isRunning());
        QCOMPARE(service->userSetting(storedConfigKey).toString(), QString::fromUtf8(validConfig));
        QCOMPARE(service->userSetting("device/host").toString(), QStringLiteral("utm.corp.test"));
    }

    // Reading the configuration needs no administrator rights: "nobody" gets the same default
    // answer as root does when nothing is stored.
    void openRequestsServeOthers()
    {
        QVERIFY(service->start());
        const UnprivilegedRun run = runUnprivileged(13, {request(9)});
        // Checked before last() is used: a run that failed may have received nothing, and last()
        // must not be called on an empty list.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.received.last().value("message").toString(), QStringLiteral("{\"default_config\": true}"));
    }
};

// Supplies main(), which enters the private /tmp before any test can start a service. A failure
// there is only printed, and initTestCase() then does the skipping. The .moc file included below
// is needed because the Q_OBJECT class is defined in a source file.
KAVRO_PRIVATE_TMP_TEST_MAIN(TestClientChannel)
#include "test_client_channel.moc"
