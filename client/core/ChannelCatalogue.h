/*
 * Fixes the vocabulary of the JSON exchange as compile-time constants grouped by the place each
 * word takes in an object. A message is told apart by a text under "type" or by a number under
 * "message_type", and its remaining fields are looked up by key. The texts are matched exactly,
 * case and spelling included, so changing a value here changes the protocol and has to be done at
 * both ends of the socket together.
 */
#pragma once

#include <QLatin1String>

// The client's names for the JSON lines it exchanges with the service: "type" texts, the numbered
// "message_type" events and the keys. Only the service channel reads or writes them.
namespace channel_catalogue {

namespace key {
inline constexpr QLatin1String Type("type");
inline constexpr QLatin1String MessageType("message_type");
inline constexpr QLatin1String Message("message");
inline constexpr QLatin1String State("state");
inline constexpr QLatin1String Timeout("timeout");
inline constexpr QLatin1String Permanent("permanent");
inline constexpr QLatin1String Level("level");
inline constexpr QLatin1String Subject("subject");
inline constexpr QLatin1String Value("value");
inline constexpr QLatin1String Payload("payload");
inline constexpr QLatin1String UtmDomain("utm_domain");
inline constexpr QLatin1String AccessToken("access_token");
inline constexpr QLatin1String Token("token");
inline constexpr QLatin1String Login("login");
inline constexpr QLatin1String Password("password");
inline constexpr QLatin1String UtmHost("utm_host");
inline constexpr QLatin1String DcDomain("dc_domain");
// The same text is also type::TwoFactorCode: "2fa_code" can stand as a key and as a value of
// "type", and the namespaces keep the two uses apart.
inline constexpr QLatin1String TwoFactorCode("2fa_code");
inline constexpr QLatin1String VersionMajor("version_major");
inline constexpr QLatin1String VersionMinor("version_minor");
inline constexpr QLatin1String VersionPatch("version_patch");
inline constexpr QLatin1String CompanyName("company_name");
inline constexpr QLatin1String Locale("locale");
// From here to ClientCommand the C++ names recur in namespace numbered. These are the texts of
// keys, those are the numbers of events.
inline constexpr QLatin1String DeviceVpnConfig("device_vpn_config_object");
inline constexpr QLatin1String DeviceVpnEnabled("device_vpn_enabled");
inline constexpr QLatin1String WgStatistics("wireguard_statictic_object");
inline constexpr QLatin1String ClientCommand("client_command");
} // namespace key

// Values of "type".
namespace type {
inline constexpr QLatin1String ClientVersion("client_version");
inline constexpr QLatin1String ClientLocale("client_locale");
inline constexpr QLatin1String Authorize("authorize");
inline constexpr QLatin1String SsoAuthorize("sso_authorize");
inline constexpr QLatin1String SsoToken("sso_token");
inline constexpr QLatin1String Unauthorize("unauthorize");
inline constexpr QLatin1String TwoFactorCode("2fa_code");
inline constexpr QLatin1String DeviceVpnConfigGet("devicevpn_config_get");
inline constexpr QLatin1String DeviceVpnConfigSet("devicevpn_config_set");
// Compare the whole text, not a part of it: "auth_state" is also the tail of "update_auth_state",
// just as "authorize" is the tail of "unauthorize".
inline constexpr QLatin1String AuthState("auth_state");
inline constexpr QLatin1String UpdateAuthState("update_auth_state");
inline constexpr QLatin1String DeviceState("device_state");
inline constexpr QLatin1String AuthServer("auth_server");
inline constexpr QLatin1String ServiceMessage("message");
inline constexpr QLatin1String SsoGenToken("sso_gentoken");
inline constexpr QLatin1String Control("control");
} // namespace type

// Values of "message_type" that travel on the socket.
namespace numbered {
// The numbers are written out one by one because they are part of the protocol; in a counted enum,
// an entry put in the middle would shift those after it.
inline constexpr int WgStatistics = 1;
inline constexpr int DeviceVpnConfig = 2;
inline constexpr int ClientCommand = 3;
inline constexpr int DeviceVpnEnabled = 4;
// Requests 7 to 10 and their responses 11 to 14 stand in the same order, four apart: a
// SetJsonConfig (7) is answered by 11, a PrintJsonConfig (10) by 14.
inline constexpr int SetJsonConfig = 7;
inline constexpr int ResetJsonConfig = 8;
inline constexpr int GetJsonConfig = 9;
inline constexpr int PrintJsonConfig = 10;
inline constexpr int SetJsonConfigResponse = 11;
inline constexpr int ResetJsonConfigResponse = 12;
inline constexpr int GetJsonConfigResponse = 13;
inline constexpr int PrintJsonConfigResponse = 14;
} // namespace numbered

// Subjects of "control".
namespace subject {
inline constexpr QLatin1String SecondFactorRequired("2fa_required");
inline constexpr QLatin1String IsRunning("isRunning");
} // namespace subject

// What the service answers to an administrator's change.
namespace answer {
inline constexpr QLatin1String Success("OK");
inline constexpr QLatin1String Failure("Error");
} // namespace answer

} // namespace channel_catalogue
