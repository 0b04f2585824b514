#pragma once

#include "ChannelNames.h"
#include "MessageType.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The messages of the client channel, one value type each: `toJson` builds the object that
// travels, `fromJson` reads one back (nothing when its "type" is another; a missing or mistyped
// key reads as empty text, 0 or false, as the service has always read them).
namespace clientchannel {

// ---- service to client ----

struct AuthState {
    int state = 0;
    QString message;
    qint64 timeout = 0;
    bool permanent = false;
    QJsonObject toJson() const;
    static std::optional<AuthState> fromJson(QJsonObject const& object);
};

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

struct DeviceState {
    int state = 0;
    QString message;
    QJsonObject toJson() const;
    static std::optional<DeviceState> fromJson(QJsonObject const& object);
};

// A text for the user with its level ("message").
struct Notice {
    int level = 0;
    QString message;
    QJsonObject toJson() const;
    static std::optional<Notice> fromJson(QJsonObject const& object);
};

struct Control {
    QString subject;
    QJsonValue value;
    // Left out of the message when empty.
    QJsonObject payload;
    QJsonObject toJson() const;
    static std::optional<Control> fromJson(QJsonObject const& object);
};

// A message told by its "message_type" number, with its one further key.
struct Numbered {
    MessageType type = MessageType::WgStatistics;
    QJsonValue value;
    QJsonObject toJson() const;
    static std::optional<Numbered> fromJson(QJsonObject const& object);
    // The key that carries the value for each number.
    static QLatin1String keyOf(MessageType type);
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
