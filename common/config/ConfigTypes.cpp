/*
 * Converts profile types to and from the text of the configuration's "type" key; both functions
 * must keep the same spellings, or a type would not survive being written and read back.
 */
#include "ConfigTypes.h"

namespace CustomConfig {

QString profileTypeToString(ProfileType type)
{
    switch (type) {
    case ProfileType::Password:
        return QStringLiteral("password");
    case ProfileType::Sso:
        return QStringLiteral("sso");
    case ProfileType::Device:
        return QStringLiteral("device");
    case ProfileType::Terminal:
        return QStringLiteral("terminal");
    case ProfileType::Undefined:
        break;
    }
    // Also reached by a value outside the enumeration, which a cast can produce.
    return QStringLiteral("undefined");
}

ProfileType stringToProfileType(const QString& text)
{
    if (text == QLatin1String("password"))
        return ProfileType::Password;
    if (text == QLatin1String("sso"))
        return ProfileType::Sso;
    if (text == QLatin1String("device"))
        return ProfileType::Device;
    if (text == QLatin1String("terminal"))
        return ProfileType::Terminal;
    return ProfileType::Undefined;
}

} // namespace CustomConfig
