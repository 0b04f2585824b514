/*
 * Builds the terminal variant of the certificate profile data, adding its own check for required
 * keys to the base class's parsing.
 */
#include "TerminalProfileData.h"

namespace CustomConfig {

TerminalProfileData::TerminalProfileData(const QJsonObject& object, QList<QString>& parentErrors,
                                         ValidationType validation)
    : ProfileCertData(object, parentErrors, validation)
{
    // The earlier steps have handed their errors on already; only the newer ones follow.
    const qsizetype firstNew = errors.size();
    // Set after the base constructor has run, so it holds whatever the object says.
    enableDeviceVpn = true;
    validateExpectedKeys(object);
    appendErrorsTo(parentErrors, firstNew);
}

void TerminalProfileData::validateExpectedKeys(const QJsonObject& object)
{
    // Each absent key adds one entry: an object with only "server" adds two.
    for (const char* key : {"type", "server", "cert_data"}) {
        if (!object.contains(QLatin1StringView(key)))
            recordUnlogged(QStringLiteral("\"Terminal config data must contain \"%1\" key\"").arg(QLatin1StringView(key)));
    }
}

QJsonObject TerminalProfileData::toJson(const JsonReplacementOption&) const
{
    // Built without the base class's toJson, so neither login nor enableDeviceVpn is written.
    return QJsonObject{
        {QStringLiteral("type"), profileTypeToString(type)},
        {QStringLiteral("server"), server},
        {QStringLiteral("cert_data"), certData},
    };
}

} // namespace CustomConfig
