/*
 * Converts the channel's message structs to JSON objects and back. Most messages are told apart by
 * the text under "type", which hasType() checks; Numbered and DeviceVpnConfigReply go by the
 * integer under "message_type" instead. Each fromJson tests that mark and any key it insists on,
 * returning nullopt on a mismatch, and reads the remaining keys with Qt's lenient conversions. No
 * state is kept between calls, so a receiver can try several fromJson functions on one object.
 */
#include "ChannelMessages.h"

#include <QStringList>

namespace clientchannel {

namespace {

// A missing or non-text "type" turns into an empty string, which equals none of the type names.
bool hasType(QJsonObject const& object, QLatin1String type)
{
    return object.value(key::Type).toString() == type;
}

// Does not convert other JSON types: a number 5 under the key gives empty text, not "5".
QString text(QJsonObject const& object, QLatin1String name)
{
    return object.value(name).toString();
}

} // namespace

QJsonObject AuthState::toJson() const
{
    return {{key::Type, type::AuthState},
            {key::State, state},
            {key::Message, message},
            {key::Timeout, timeout},
            {key::Permanent, permanent}};
}

// The isDouble test is needed because toInt() gives 0 for a missing key, which could not be told
// from a real state 0. It accepts any number, so 1.5 passes and then reads as 0.
std::optional<AuthState> AuthState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::AuthState) || !object.value(key::State).isDouble())
        return std::nullopt;
    // The timeout is read with toInteger() because it is 64-bit: toInt() would turn 3000000000
    // into 0.
    return AuthState{object.value(key::State).toInt(), text(object, key::Message),
                     object.value(key::Timeout).toInteger(), object.value(key::Permanent).toBool()};
}

QJsonObject UpdateAuthState::toJson() const
{
    return {{key::Type, type::UpdateAuthState}, {key::State, state}, {key::Message, message}};
}

// Checks "type" and "state" as AuthState does, but the type text differs, so neither reader
// accepts the other's message.
std::optional<UpdateAuthState> UpdateAuthState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::UpdateAuthState) || !object.value(key::State).isDouble())
        return std::nullopt;
    return UpdateAuthState{object.value(key::State).toInt(), text(object, key::Message)};
}

// The server travels under the general "message" key; there is no key of its own for it.
QJsonObject AuthServer::toJson() const
{
    return {{key::Type, type::AuthServer}, {key::Message, server}};
}

// Without a server text this still returns a value, with server empty; nullopt means only that the
// type is another.
std::optional<AuthServer> AuthServer::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::AuthServer))
        return std::nullopt;
    return AuthServer{text(object, key::Message)};
}

QJsonObject TokenRequest::toJson() const
{
    return {{key::Type, type::SsoGenToken}, {key::UtmDomain, utmDomain}, {key::AccessToken, accessToken}};
}

// The type here is "sso_gentoken", the service's request for a token. The client's "sso_token"
// message, which carries the token, is SsoTokenRequest.
std::optional<TokenRequest> TokenRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::SsoGenToken))
        return std::nullopt;
    return TokenRequest{text(object, key::UtmDomain), text(object, key::AccessToken)};
}

QJsonObject DeviceState::toJson() const
{
    // Starts from the type alone and adds just the fields that are set, so the receiver can tell a
    // field left out from one that is 0 or empty.
    QJsonObject object{{key::Type, type::DeviceState}};
    if (state)
        object.insert(key::State, *state);
    if (message)
        object.insert(key::Message, *message);
    return object;
}

std::optional<DeviceState> DeviceState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::DeviceState))
        return std::nullopt;
    const QJsonValue state = object.value(key::State);
    const QJsonValue message = object.value(key::Message);
    // The two fields are judged differently: a "state" of "3" is text and reads as left out, while
    // a "message" of 7 or null is present and reads as empty text.
    return DeviceState{state.isDouble() ? std::optional<int>(state.toInt()) : std::nullopt,
                       message.isUndefined() ? std::nullopt : std::optional<QString>(message.toString())};
}

QJsonObject Notice::toJson() const
{
    // The word "message" appears twice, as the type's text and as the key of the notice: {"type":
    // "message", "level": 1, "message": "..."}.
    return {{key::Type, type::Notice}, {key::Level, level}, {key::Message, message}};
}

std::optional<Notice> Notice::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::Notice) || !object.value(key::Level).isDouble())
        return std::nullopt;
    return Notice{object.value(key::Level).toInt(), text(object, key::Message)};
}

QJsonObject Control::toJson() const
{
    QJsonObject object{{key::Type, type::Control}, {key::Subject, subject}, {key::Value, value}};
    if (!payload.isEmpty())
        object.insert(key::Payload, payload);
    return object;
}

// Subject and value must be text, though empty text passes. A missing or non-object payload reads
// as an empty object, which matches toJson() leaving an empty one out.
std::optional<Control> Control::fromJson(QJsonObject const& object)
{
    const QJsonValue subject = object.value(key::Subject);
    const QJsonValue value = object.value(key::Value);
    if (!hasType(object, type::Control) || !subject.isString() || !value.isString())
        return std::nullopt;
    return Control{subject.toString(), value.toString(), object.value(key::Payload).toObject()};
}

// Both directions take the key from here, so a new number with its own key needs a case; without
// one its value is written and looked up under "message".
QLatin1String Numbered::keyOf(MessageType type)
{
    switch (type) {
    case MessageType::WgStatistics:
        return key::WireguardStatistics;
    case MessageType::DeviceVpnConfig:
        return key::DeviceVpnConfigObject;
    case MessageType::ClientCommand:
        return key::ClientCommand;
    case MessageType::DeviceVpnEnabled:
        return key::DeviceVpnEnabled;
    default:
        return key::Message;
    }
}

QJsonObject Numbered::toJson() const
{
    QJsonObject object{{key::MessageType, toInt(type)}};
    if (!value.isUndefined())
        object.insert(keyOf(type), value);
    return object;
}

std::optional<Numbered> Numbered::fromJson(QJsonObject const& object)
{
    const QJsonValue number = object.value(key::MessageType);
    if (!number.isDouble())
        return std::nullopt;
    // The number has to be known before the value can be found: message_type 2 leads to
    // "device_vpn_config_object". If that key is missing the value is undefined, and toJson()
    // leaves it out again.
    const auto type = static_cast<MessageType>(number.toInt());
    return Numbered{type, object.value(keyOf(type))};
}

QJsonObject DeviceVpnConfigReply::toJson() const
{
    QJsonObject object{{key::MessageType, toInt(MessageType::DeviceVpnConfig)}, {key::DeviceVpnConfigObject, profile}};
    if (message)
        object.insert(key::Message, *message);
    return object;
}

// Numbered::fromJson accepts the same object but keeps only the profile, so a receiver that needs
// the "message" mark has to use this reader.
std::optional<DeviceVpnConfigReply> DeviceVpnConfigReply::fromJson(QJsonObject const& object)
{
    const QJsonValue number = object.value(key::MessageType);
    if (!number.isDouble() || number.toInt() != toInt(MessageType::DeviceVpnConfig))
        return std::nullopt;
    const QJsonValue message = object.value(key::Message);
    return DeviceVpnConfigReply{object.value(key::DeviceVpnConfigObject).toObject(),
                                message.isUndefined() ? std::nullopt : std::optional<QString>(message.toString())};
}

QJsonObject AuthorizeRequest::toJson() const
{
    return {{key::Type, type::Authorize}, {key::UtmHost, utmHost}, {key::Login, login}, {key::Password, password}};
}

std::optional<AuthorizeRequest> AuthorizeRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::Authorize))
        return std::nullopt;
    // Values are matched to fields by position, and all three are text, so reordering the struct's
    // members would swap them without a compile error.
    return AuthorizeRequest{text(object, key::UtmHost), text(object, key::Login), text(object, key::Password)};
}

QJsonObject SsoAuthorizeRequest::toJson() const
{
    return {{key::Type, type::SsoAuthorize}, {key::UtmHost, utmHost}, {key::DcDomain, dcDomain}};
}

std::optional<SsoAuthorizeRequest> SsoAuthorizeRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::SsoAuthorize))
        return std::nullopt;
    return SsoAuthorizeRequest{text(object, key::UtmHost), text(object, key::DcDomain)};
}

QJsonObject SsoTokenRequest::toJson() const
{
    return {{key::Type, type::SsoToken}, {key::Token, token}};
}

std::optional<SsoTokenRequest> SsoTokenRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::SsoToken))
        return std::nullopt;
    return SsoTokenRequest{text(object, key::Token)};
}

// "2fa_code" is both the type's text and the key of the code. The code stays text, which keeps
// leading zeros; one sent as a JSON number reads as empty.
QJsonObject TwoFactorCodeRequest::toJson() const
{
    return {{key::Type, type::TwoFactorCode}, {key::TwoFactorCode, code}};
}

std::optional<TwoFactorCodeRequest> TwoFactorCodeRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::TwoFactorCode))
        return std::nullopt;
    return TwoFactorCodeRequest{text(object, key::TwoFactorCode)};
}

QJsonObject ClientLocaleRequest::toJson() const
{
    return {{key::Type, type::ClientLocale}, {key::Locale, locale}};
}

std::optional<ClientLocaleRequest> ClientLocaleRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::ClientLocale))
        return std::nullopt;
    return ClientLocaleRequest{text(object, key::Locale)};
}

QJsonObject ClientVersionRequest::toJson() const
{
    return {{key::Type, type::ClientVersion},
            {key::CompanyName, companyName},
            {key::VersionMajor, major},
            {key::VersionMinor, minor},
            {key::VersionPatch, patch}};
}

// Only the type is required; a missing version part reads as 0.
std::optional<ClientVersionRequest> ClientVersionRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::ClientVersion))
        return std::nullopt;
    return ClientVersionRequest{text(object, key::CompanyName), object.value(key::VersionMajor).toInt(),
                                object.value(key::VersionMinor).toInt(), object.value(key::VersionPatch).toInt()};
}

QString ClientVersionRequest::version() const
{
    return QStringLiteral("%1.%2.%3.0").arg(major).arg(minor).arg(patch);
}

QJsonObject DeviceVpnConfigSetRequest::toJson() const
{
    return {{key::Type, type::DeviceVpnConfigSet}, {key::DeviceVpnConfigObject, profile}};
}

// A missing profile is not rejected but arrives as an empty object, the same as one sent empty.
std::optional<DeviceVpnConfigSetRequest> DeviceVpnConfigSetRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::DeviceVpnConfigSet))
        return std::nullopt;
    return DeviceVpnConfigSetRequest{object.value(key::DeviceVpnConfigObject).toObject()};
}

// With no fields to carry, such a request needs no struct; the receiver only has to compare
// "type".
QJsonObject bareRequest(QLatin1String type)
{
    return {{key::Type, type}};
}

} // namespace clientchannel
