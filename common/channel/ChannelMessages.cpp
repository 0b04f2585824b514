#include "ChannelMessages.h"

#include <QStringList>

namespace clientchannel {

namespace {

bool hasType(QJsonObject const& object, QLatin1String type)
{
    return object.value(key::Type).toString() == type;
}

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

std::optional<AuthState> AuthState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::AuthState))
        return std::nullopt;
    return AuthState{object.value(key::State).toInt(), text(object, key::Message),
                     object.value(key::Timeout).toInteger(), object.value(key::Permanent).toBool()};
}

QJsonObject UpdateAuthState::toJson() const
{
    return {{key::Type, type::UpdateAuthState}, {key::State, state}, {key::Message, message}};
}

std::optional<UpdateAuthState> UpdateAuthState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::UpdateAuthState))
        return std::nullopt;
    return UpdateAuthState{object.value(key::State).toInt(), text(object, key::Message)};
}

QJsonObject AuthServer::toJson() const
{
    return {{key::Type, type::AuthServer}, {key::Message, server}};
}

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

std::optional<TokenRequest> TokenRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::SsoGenToken))
        return std::nullopt;
    return TokenRequest{text(object, key::UtmDomain), text(object, key::AccessToken)};
}

QJsonObject DeviceState::toJson() const
{
    return {{key::Type, type::DeviceState}, {key::State, state}, {key::Message, message}};
}

std::optional<DeviceState> DeviceState::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::DeviceState))
        return std::nullopt;
    return DeviceState{object.value(key::State).toInt(), text(object, key::Message)};
}

QJsonObject Notice::toJson() const
{
    return {{key::Type, type::Notice}, {key::Level, level}, {key::Message, message}};
}

std::optional<Notice> Notice::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::Notice))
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

std::optional<Control> Control::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::Control))
        return std::nullopt;
    return Control{text(object, key::Subject), object.value(key::Value), object.value(key::Payload).toObject()};
}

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
    return {{key::MessageType, toInt(type)}, {keyOf(type), value}};
}

std::optional<Numbered> Numbered::fromJson(QJsonObject const& object)
{
    const QJsonValue number = object.value(key::MessageType);
    if (!number.isDouble())
        return std::nullopt;
    const auto type = static_cast<MessageType>(number.toInt());
    return Numbered{type, object.value(keyOf(type))};
}

QJsonObject AuthorizeRequest::toJson() const
{
    return {{key::Type, type::Authorize}, {key::UtmHost, utmHost}, {key::Login, login}, {key::Password, password}};
}

std::optional<AuthorizeRequest> AuthorizeRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::Authorize))
        return std::nullopt;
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

std::optional<DeviceVpnConfigSetRequest> DeviceVpnConfigSetRequest::fromJson(QJsonObject const& object)
{
    if (!hasType(object, type::DeviceVpnConfigSet))
        return std::nullopt;
    return DeviceVpnConfigSetRequest{object.value(key::DeviceVpnConfigObject).toObject()};
}

QJsonObject bareRequest(QLatin1String type)
{
    return {{key::Type, type}};
}

} // namespace clientchannel
