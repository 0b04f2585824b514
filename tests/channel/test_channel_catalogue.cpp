// The client channel's catalogue: each message as it travels (the names both programs rely on)
// and back again.
#include "ChannelMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

using namespace clientchannel;

namespace {

// A text that does not parse gives an empty object, so a slip in an expected literal shows up as a
// mismatch with the built message and not as a parse error.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// Reads the object as one kind of message and writes it again; empty when it is not that kind.
template <typename Message>
std::function<QJsonObject(QJsonObject const&)> again()
{
    // The message type is settled by the template argument, so the lambda captures nothing and
    // rows of unrelated types fit into one column. The empty object for a refused message can't
    // pass as a result: each expected object holds at least "type" or "message_type".
    return [](QJsonObject const& object) {
        const std::optional<Message> message = Message::fromJson(object);
        return message ? message->toJson() : QJsonObject();
    };
}

} // namespace

// QtTest keeps column values by their metatype. The declaration has to stand outside the
// namespaces and ahead of the first addColumn or QFETCH of this type.
Q_DECLARE_METATYPE(std::function<QJsonObject(QJsonObject const&)>)

class TestChannelCatalogue : public QObject {
    Q_OBJECT
private slots:
    // QtTest finds this by its name, fills the table with it and then runs the slot without
    // "_data" once per row.
    void wireFormAndRoundTrip_data();
    void wireFormAndRoundTrip();
    void otherTypesAreNotRead();
    void missingKeysReadAsDefaults();
    void clientDropsMistypedKeys();
};

// Each row streams its values in the order of the columns: the message as toJson() builds it, the
// wire text it must equal, and the function that reads and writes it again.
void TestChannelCatalogue::wireFormAndRoundTrip_data()
{
    QTest::addColumn<QJsonObject>("built");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<std::function<QJsonObject(QJsonObject const&)>>("readAndWrite");

    // The braces fill the members by position, and the expected text tells which is which: 4
    // travels as "state", 30000 as "timeout", true as "permanent".
    QTest::newRow("auth_state") << AuthState{4, "2FA checking", 30000, true}.toJson()
                                << json(R"({"type":"auth_state","state":4,"message":"2FA checking","timeout":30000,"permanent":true})")
                                << again<AuthState>();
    QTest::newRow("update_auth_state") << UpdateAuthState{0, "Not authorized"}.toJson()
                                       << json(R"({"type":"update_auth_state","state":0,"message":"Not authorized"})")
                                       << again<UpdateAuthState>();
    QTest::newRow("auth_server") << AuthServer{"https://utm.test/connect"}.toJson()
                                 << json(R"({"type":"auth_server","message":"https://utm.test/connect"})")
                                 << again<AuthServer>();
    // An empty token still travels as a key with an empty string; only an absent optional, as in
    // the device state without message below, leaves its key out.
    QTest::newRow("sso_gentoken") << TokenRequest{"utm.corp", ""}.toJson()
                                  << json(R"({"type":"sso_gentoken","utm_domain":"utm.corp","access_token":""})")
                                  << again<TokenRequest>();
    // The blank at the end belongs to the text and has to survive both directions untrimmed.
    QTest::newRow("device_state") << DeviceState{2, "Kavro Device VPN connected. "}.toJson()
                                  << json(R"({"type":"device_state","state":2,"message":"Kavro Device VPN connected. "})")
                                  << again<DeviceState>();
    // std::nullopt must not turn into "message":"" or null, because a reader tells an absent text
    // from an empty one (see clientDropsMistypedKeys).
    QTest::newRow("device_state without message") << DeviceState{3, std::nullopt}.toJson()
                                                  << json(R"({"type":"device_state","state":3})") << again<DeviceState>();
    QTest::newRow("message") << Notice{2, "Wrong request"}.toJson()
                             << json(R"({"type":"message","level":2,"message":"Wrong request"})") << again<Notice>();
    QTest::newRow("control with payload")
        << Control{"2fa_required", "initial", QJsonObject{{"message", "Code?"}}}.toJson()
        << json(R"({"type":"control","subject":"2fa_required","value":"initial","payload":{"message":"Code?"}})")
        << again<Control>();
    // An empty payload object drops the "payload" key altogether.
    QTest::newRow("control without payload") << Control{"isVisible", "show", {}}.toJson()
                                             << json(R"({"type":"control","subject":"isVisible","value":"show"})")
                                             << again<Control>();
    // A numbered message picks the key of its value by its number: 3 uses "client_command", 4
    // "device_vpn_enabled", 7 and 12 "message". The empty array is written out, unlike the empty
    // payload of a control message.
    QTest::newRow("message_type 3") << Numbered{MessageType::ClientCommand, QJsonArray()}.toJson()
                                    << json(R"({"message_type":3,"client_command":[]})") << again<Numbered>();
    QTest::newRow("message_type 4") << Numbered{MessageType::DeviceVpnEnabled, true}.toJson()
                                    << json(R"({"message_type":4,"device_vpn_enabled":true})") << again<Numbered>();
    // The key is compared letter by letter, so its spelling is part of the wire format and can't
    // change on one side alone.
    QTest::newRow("message_type 1") << Numbered{MessageType::WgStatistics, QJsonObject{{"rx", 1}}}.toJson()
                                    << json(R"({"message_type":1,"wireguard_statictic_object":{"rx":1}})")
                                    << again<Numbered>();
    QTest::newRow("message_type 12") << Numbered{MessageType::ResetJsonConfigResponse, "OK"}.toJson()
                                     << json(R"({"message_type":12,"message":"OK"})") << again<Numbered>();
    // Number 2 has a struct of its own because it can carry two values, the configuration object
    // and an optional message.
    QTest::newRow("message_type 2") << DeviceVpnConfigReply{QJsonObject{{"enabled", true}}, std::nullopt}.toJson()
                                    << json(R"({"message_type":2,"device_vpn_config_object":{"enabled":true}})")
                                    << again<DeviceVpnConfigReply>();
    // A reply that was not saved still carries a configuration; the added text, answer::Failure,
    // travels as "Error".
    QTest::newRow("message_type 2 not saved")
        << DeviceVpnConfigReply{QJsonObject{{"host", "utm.test"}}, QString(answer::Failure)}.toJson()
        << json(R"({"message_type":2,"device_vpn_config_object":{"host":"utm.test"},"message":"Error"})")
        << again<DeviceVpnConfigReply>();

    QTest::newRow("authorize") << AuthorizeRequest{"utm.test", "alice", "pw"}.toJson()
                               << json(R"({"type":"authorize","utm_host":"utm.test","login":"alice","password":"pw"})")
                               << again<AuthorizeRequest>();
    QTest::newRow("sso_authorize") << SsoAuthorizeRequest{"utm.test", "corp.test"}.toJson()
                                   << json(R"({"type":"sso_authorize","utm_host":"utm.test","dc_domain":"corp.test"})")
                                   << again<SsoAuthorizeRequest>();
    QTest::newRow("sso_token") << SsoTokenRequest{"YIIB"}.toJson() << json(R"({"type":"sso_token","token":"YIIB"})")
                               << again<SsoTokenRequest>();
    QTest::newRow("2fa_code") << TwoFactorCodeRequest{"123456"}.toJson()
                              << json(R"({"type":"2fa_code","2fa_code":"123456"})") << again<TwoFactorCodeRequest>();
    QTest::newRow("client_locale") << ClientLocaleRequest{"ru_RU"}.toJson()
                                   << json(R"({"type":"client_locale","locale":"ru_RU"})") << again<ClientLocaleRequest>();
    QTest::newRow("client_version")
        << ClientVersionRequest{"Kavro", 20, 1, 652}.toJson()
        << json(R"({"type":"client_version","company_name":"Kavro","version_major":20,"version_minor":1,"version_patch":652})")
        << again<ClientVersionRequest>();
    // The object sits under the same key as in the reply with number 2, but the request is
    // recognised by "type" instead of "message_type".
    QTest::newRow("devicevpn_config_set")
        << DeviceVpnConfigSetRequest{QJsonObject{{"enabled", true}}}.toJson()
        << json(R"({"type":"devicevpn_config_set","device_vpn_config_object":{"enabled":true}})")
        << again<DeviceVpnConfigSetRequest>();
    QTest::newRow("message_type 7") << Numbered{MessageType::SetJsonConfig, QJsonObject{{"profiles", QJsonArray()}}}.toJson()
                                    << json(R"({"message_type":7,"message":{"profiles":[]}})") << again<Numbered>();
    // Without a value only the number is written, with no null under some other key.
    QTest::newRow("message_type 9 alone") << Numbered{MessageType::GetJsonConfig}.toJson()
                                          << json(R"({"message_type":9})") << again<Numbered>();
    // A bare request is its type and nothing more, with no struct to read it, so the third column
    // hands the object back and the second comparison repeats the first.
    QTest::newRow("unauthorize") << bareRequest(type::Unauthorize) << json(R"({"type":"unauthorize"})")
                                 << std::function<QJsonObject(QJsonObject const&)>([](QJsonObject const& o) { return o; });
    QTest::newRow("devicevpn_config_get") << bareRequest(type::DeviceVpnConfigGet)
                                          << json(R"({"type":"devicevpn_config_get"})")
                                          << std::function<QJsonObject(QJsonObject const&)>([](QJsonObject const& o) { return o; });
}

void TestChannelCatalogue::wireFormAndRoundTrip()
{
    QFETCH(QJsonObject, built);
    QFETCH(QJsonObject, expected);
    QFETCH(std::function<QJsonObject(QJsonObject const&)>, readAndWrite);
    // Whole objects are compared: a surplus key fails as surely as an absent one, while the order
    // of keys doesn't matter.
    QCOMPARE(built, expected);
    QCOMPARE(readAndWrite(built), expected);
}

void TestChannelCatalogue::otherTypesAreNotRead()
{
    const QJsonObject authorize = AuthorizeRequest{"utm.test", "alice", "pw"}.toJson();
    // Both requests carry "utm_host", so a shared key must not be enough to read one as the other.
    QVERIFY(!SsoAuthorizeRequest::fromJson(authorize));
    QVERIFY(!AuthState::fromJson(authorize));
    QVERIFY(!AuthorizeRequest::fromJson(json(R"({"type":"Authorize"})"))); // case-sensitive
    QVERIFY(!Numbered::fromJson(json(R"({"message_type":"7"})")));         // a number only
}

void TestChannelCatalogue::missingKeysReadAsDefaults()
{
    const auto version = ClientVersionRequest::fromJson(json(R"({"type":"client_version","version_major":"20"})"));
    QVERIFY(version);
    QCOMPARE(version->companyName, QString());
    QCOMPARE(version->version(), QString("0.0.0.0"));
    // The numeric login reads as an empty string, not as "7", and the request itself is still
    // accepted.
    const auto authorize = AuthorizeRequest::fromJson(json(R"({"type":"authorize","login":7})"));
    QVERIFY(authorize);
    QCOMPARE(authorize->login, QString());
}

// The client has always dropped a message whose state, level, subject or value has another type,
// and reads a device state's keys as present or not.
void TestChannelCatalogue::clientDropsMistypedKeys()
{
    QVERIFY(!AuthState::fromJson(json(R"({"type":"auth_state","state":"2","message":"m"})")));
    // An absent state is refused like a mistyped one.
    QVERIFY(!UpdateAuthState::fromJson(json(R"({"type":"update_auth_state","message":"m"})")));
    QVERIFY(!Notice::fromJson(json(R"({"type":"message","level":"2","message":"e"})")));
    QVERIFY(!Control::fromJson(json(R"({"type":"control","subject":"x","value":1})")));
    QVERIFY(!Control::fromJson(json(R"({"type":"control","value":"show"})")));
    // Presence and type decide, not content: empty strings are accepted for both keys.
    QVERIFY(Control::fromJson(json(R"({"type":"control","subject":"","value":""})")));

    // The two keys treat a wrong type differently: state "2" becomes no state, while message 3
    // becomes a present but empty text. Only a message key that isn't there gives no message.
    const auto device = DeviceState::fromJson(json(R"({"type":"device_state","state":"2","message":3})"));
    QVERIFY(device);
    QCOMPARE(device->state, std::nullopt);
    QCOMPARE(device->message, std::optional<QString>(QString()));
    QCOMPARE(DeviceState::fromJson(json(R"({"type":"device_state"})"))->message, std::nullopt);

    // The reply is read even without its configuration object, and the mistyped message counts as
    // present. Code that takes any present message for a failure depends on this.
    const auto reply = DeviceVpnConfigReply::fromJson(json(R"({"message_type":2,"message":7})"));
    QVERIFY(reply);
    QCOMPARE(reply->message, std::optional<QString>(QString()));
    QVERIFY(!DeviceVpnConfigReply::fromJson(json(R"({"message_type":3,"message":"Error"})")));
}

// The messages are plain QtCore JSON, so an application object without a GUI is enough and the
// test needs no display.
QTEST_GUILESS_MAIN(TestChannelCatalogue)
#include "test_channel_catalogue.moc"
