#pragma once

#include <QLatin1String>

// Every name of the client channel (the JSON-lines socket between the service and the desktop
// client), spelled once: message types, control subjects and keys. The integer "message_type"
// values are in MessageType.h.
namespace clientchannel {

namespace type {
// Service to client.
inline constexpr QLatin1String AuthState{"auth_state"};
inline constexpr QLatin1String UpdateAuthState{"update_auth_state"};
inline constexpr QLatin1String AuthServer{"auth_server"};
inline constexpr QLatin1String SsoGenToken{"sso_gentoken"};
inline constexpr QLatin1String DeviceState{"device_state"};
inline constexpr QLatin1String Notice{"message"};
inline constexpr QLatin1String Control{"control"};
// Client to service.
inline constexpr QLatin1String Authorize{"authorize"};
inline constexpr QLatin1String SsoAuthorize{"sso_authorize"};
inline constexpr QLatin1String SsoToken{"sso_token"};
inline constexpr QLatin1String TwoFactorCode{"2fa_code"};
inline constexpr QLatin1String Unauthorize{"unauthorize"};
inline constexpr QLatin1String ClientLocale{"client_locale"};
inline constexpr QLatin1String DeviceVpnConfigSet{"devicevpn_config_set"};
inline constexpr QLatin1String DeviceVpnConfigGet{"devicevpn_config_get"};
inline constexpr QLatin1String ClientVersion{"client_version"};
} // namespace type

namespace subject {
inline constexpr QLatin1String UtmAddress{"utm_address"};
inline constexpr QLatin1String IsVisible{"isVisible"};
inline constexpr QLatin1String IsRunning{"isRunning"};
inline constexpr QLatin1String TwoFactorRequired{"2fa_required"};
inline constexpr QLatin1String WelcomeUrl{"welcome_url"};
inline constexpr QLatin1String Unauthorize{"unauthorize"};
} // namespace subject

// The fixed values of some control subjects.
namespace controlvalue {
inline constexpr QLatin1String Show{"show"};                   // isVisible
inline constexpr QLatin1String SecondFactorInitial{"initial"}; // 2fa_required: the code is asked for
inline constexpr QLatin1String SecondFactorFailed{"failed"};   // 2fa_required: another request came first
} // namespace controlvalue

namespace key {
inline constexpr QLatin1String Type{"type"};
inline constexpr QLatin1String MessageType{"message_type"};
inline constexpr QLatin1String State{"state"};
inline constexpr QLatin1String Message{"message"};
inline constexpr QLatin1String Timeout{"timeout"};
inline constexpr QLatin1String Permanent{"permanent"};
inline constexpr QLatin1String UtmDomain{"utm_domain"};
inline constexpr QLatin1String AccessToken{"access_token"};
inline constexpr QLatin1String Level{"level"};
inline constexpr QLatin1String Subject{"subject"};
inline constexpr QLatin1String Value{"value"};
inline constexpr QLatin1String Payload{"payload"};
inline constexpr QLatin1String UtmHost{"utm_host"};
inline constexpr QLatin1String Login{"login"};
inline constexpr QLatin1String Password{"password"};
inline constexpr QLatin1String DcDomain{"dc_domain"};
inline constexpr QLatin1String Token{"token"};
inline constexpr QLatin1String TwoFactorCode{"2fa_code"};
inline constexpr QLatin1String Locale{"locale"};
inline constexpr QLatin1String DeviceVpnConfigObject{"device_vpn_config_object"};
inline constexpr QLatin1String CompanyName{"company_name"};
inline constexpr QLatin1String VersionMajor{"version_major"};
inline constexpr QLatin1String VersionMinor{"version_minor"};
inline constexpr QLatin1String VersionPatch{"version_patch"};
inline constexpr QLatin1String WireguardStatistics{"wireguard_statictic_object"};
inline constexpr QLatin1String ClientCommand{"client_command"};
inline constexpr QLatin1String DeviceVpnEnabled{"device_vpn_enabled"};
} // namespace key

// What the service answers to an administrator's change.
namespace answer {
inline constexpr QLatin1String Success{"OK"};
inline constexpr QLatin1String Failure{"Error"};
} // namespace answer

} // namespace clientchannel
