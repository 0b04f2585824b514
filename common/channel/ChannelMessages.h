#pragma once

#include "ChannelNames.h"
#include "MessageType.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The messages of the client channel, one value type each: `toJson` builds the object that
// travels, `fromJson` reads one back (nothing when its "type" is another). Each side reads as it
// always has: the service takes a missing or mistyped key as empty text, 0 or false; the client
// drops a message whose state, level, subject or value is not of its type.
namespace clientchannel {

// ---- service to client ----

// Nothing when "state" is not a number.
struct AuthState {
    int state = 0;
    QString message;
    qint64 timeout = 0;
    bool permanent = false;
    QJsonObject toJson() const;
    static std::optional<AuthState> fromJson(QJsonObject const& object);
};

// Nothing when "state" is not a number.
struct UpdateAuthState {
    int state = 0;
    QString message;
    QJsonObject toJson() const;
    static std::optional<UpdateAuthState> fromJson(QJsonObject const& object);
};

struct AuthServer {
    QString server;
    QJsonObject toJson() const;
    static std::optional<AuthServer> fromJson(QJsonObject const& object);
};

struct TokenRequest {
    QString utmDomain;
    QString accessToken;
    QJsonObject toJson() const;
    static std::optional<TokenRequest> fromJson(QJsonObject const& object);
};

// Either key may be left out; a "state" that is not a number reads as left out.
struct DeviceState {
    std::optional<int> state;
    std::optional<QString> message;
    QJsonObject toJson() const;
    static std::optional<DeviceState> fromJson(QJsonObject const& object);
};

// A text for the user with its level ("message"); nothing when "level" is not a number.
struct Notice {
    int level = 0;
    QString message;
    QJsonObject toJson() const;
    static std::optional<Notice> fromJson(QJsonObject const& object);
};

// Nothing when "subject" or "value" is not text.
struct Control {
    QString subject;
    QString value;
    // Left out of the message when empty.
    QJsonObject payload;
    QJsonObject toJson() const;
    static std::optional<Control> fromJson(QJsonObject const& object);
};

// A message told by its "message_type" number, with its one further key (left out while the value
// is undefined, as in the requests that are their number alone).
struct Numbered {
    MessageType type = MessageType::WgStatistics;
    QJsonValue value = QJsonValue::Undefined;
    QJsonObject toJson() const;
    static std::optional<Numbered> fromJson(QJsonObject const& object);
    // The key that carries the value for each number.
    static QLatin1String keyOf(MessageType type);
};

// The Device VPN profile (message_type 2), with "Error" in "message" when a change was not saved.
struct DeviceVpnConfigReply {
    QJsonObject profile;
    std::optional<QString> message;
    QJsonObject toJson() const;
    static std::optional<DeviceVpnConfigReply> fromJson(QJsonObject const& object);
};

// ---- client to service ----

struct AuthorizeRequest {
    QString utmHost;
    QString login;
    QString password;
    QJsonObject toJson() const;
    static std::optional<AuthorizeRequest> fromJson(QJsonObject const& object);
};

struct SsoAuthorizeRequest {
    QString utmHost;
    QString dcDomain;
    QJsonObject toJson() const;
    static std::optional<SsoAuthorizeRequest> fromJson(QJsonObject const& object);
};

struct SsoTokenRequest {
    QString token;
    QJsonObject toJson() const;
    static std::optional<SsoTokenRequest> fromJson(QJsonObject const& object);
};

struct TwoFactorCodeRequest {
    QString code;
    QJsonObject toJson() const;
    static std::optional<TwoFactorCodeRequest> fromJson(QJsonObject const& object);
};

struct ClientLocaleRequest {
    QString locale;
    QJsonObject toJson() const;
    static std::optional<ClientLocaleRequest> fromJson(QJsonObject const& object);
};

struct ClientVersionRequest {
    QString companyName;
    int major = 0;
    int minor = 0;
    int patch = 0;
    QJsonObject toJson() const;
    static std::optional<ClientVersionRequest> fromJson(QJsonObject const& object);
    // "major.minor.patch.0", as the agent's version is written.
    QString version() const;
};

struct DeviceVpnConfigSetRequest {
    QJsonObject profile;
    QJsonObject toJson() const;
    static std::optional<DeviceVpnConfigSetRequest> fromJson(QJsonObject const& object);
};

// A request that is its type alone ("unauthorize", "devicevpn_config_get").
QJsonObject bareRequest(QLatin1String type);

} // namespace clientchannel
