/*
 * Reads the two client restrictions from their JSON object and writes them back. The constructor
 * does all the reading and hands its errors to the parent's list as its last step, so that
 * unexpected keys are included.
 */
#include "GuiClientConfig.h"

Q_LOGGING_CATEGORY(kavroGuiClientConfig, "kavroGuiClientConfig", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString DenySavePasswordKey = QStringLiteral("deny_save_profile_password");
const QString DenyCreateProfilesKey = QStringLiteral("deny_create_profiles");
} // namespace

GuiClientConfig::GuiClientConfig(const QJsonObject& object, QList<QString>& parentErrors,
                                 ValidationType validation)
    : JsonConfig(validation)
{
    qCDebug(kavroGuiClientConfig) << "GuiClientConfig";
    parseDenySaveProfilePassword(object);
    parseDenyCreateProfiles(object);
    // A new option needs its name here as well as in the constants above, or full validation
    // reports it as unexpected.
    checkUnexpectedKeys(kavroGuiClientConfig, object,
                        {QLatin1StringView("deny_save_profile_password"),
                         QLatin1StringView("deny_create_profiles")});
    appendErrorsTo(parentErrors);
}

void GuiClientConfig::parseDenySaveProfilePassword(const QJsonObject& object)
{
    readBool(kavroGuiClientConfig, object, DenySavePasswordKey, denySaveProfilePassword);
}

void GuiClientConfig::parseDenyCreateProfiles(const QJsonObject& object)
{
    readBool(kavroGuiClientConfig, object, DenyCreateProfilesKey, denyCreateProfiles);
}

QJsonObject GuiClientConfig::toJson(const JsonReplacementOption&) const
{
    // Both keys are written even if the document lacked them; a missing one comes back as false.
    return QJsonObject{
        {DenySavePasswordKey, denySaveProfilePassword},
        {DenyCreateProfilesKey, denyCreateProfiles},
    };
}

} // namespace CustomConfig
