/*
 * Reads a profile's common connection settings from JSON, checks them and writes them back.
 * Construction runs the parse steps in turn, each storing a field or recording a problem, and then
 * hands the collected problems to the parent's list. The parsed type steers the rest: it decides
 * whether a login is required on input and whether one can be written on output.
 */
#include "ProfileData.h"

#include "StringHelper.h"

Q_LOGGING_CATEGORY(kavroProfileData, "kavroProfileData", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString TypeKey = QStringLiteral("type");
const QString ServerKey = QStringLiteral("server");
const QString LoginKey = QStringLiteral("login");
const QString EnvPrefix = QStringLiteral("Env::");
} // namespace

ProfileData::ProfileData(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation)
    : JsonConfig(validation)
{
    qCDebug(kavroProfileData) << "ProfileData";
    // Must run before parseLogin, which depends on the type stored here.
    parseProfileType(object);
    parseServer(object);
    parseLogin(object);
    // Derived kinds run this constructor on their own objects, so a key they use must be in this
    // list too.
    checkUnexpectedKeys(kavroProfileData, object,
                        {QLatin1StringView("type"), QLatin1StringView("server"),
                         QLatin1StringView("cert_data"), QLatin1StringView("enable_device_vpn"),
                         QLatin1StringView("login")});
    appendErrorsTo(parentErrors);
}

void ProfileData::parseProfileType(const QJsonObject& object)
{
    const auto it = object.constFind(TypeKey);
    // A missing key records nothing here and leaves the type Undefined, so parseLogin then skips
    // the login as well.
    if (it == object.constEnd())
        return;
    if (!it->isString()) {
        reportProblem(kavroProfileData, notStringText(TypeKey));
        return;
    }
    type = stringToProfileType(it->toString());
    if (type == ProfileType::Undefined)
        reportProblem(kavroProfileData, QStringLiteral("Unknown profile type"));
}

void ProfileData::parseServer(const QJsonObject& object)
{
    if (!readString(kavroProfileData, object, ServerKey, server))
        return;
    // Either form will do. A rejected value is reported but stays in the field.
    if (!StringHelper::isValidFQDN(server) && !StringHelper::isValidIP(server))
        reportProblem(kavroProfileData, QStringLiteral("\"%1\" is not a valid FQDN or IP address").arg(server));
}

void ProfileData::parseLogin(const QJsonObject& object)
{
    if (type != ProfileType::Password)
        return;
    // Absence gets its own message; a JSON null counts as present and goes on to readString.
    if (!object.contains(LoginKey)) {
        reportProblem(kavroProfileData, QStringLiteral("Password profile must contain: \"%1\"").arg(LoginKey));
        return;
    }
    readString(kavroProfileData, object, LoginKey, login);
}

QString ProfileData::getEnvVarValue(const QString& login) const
{
    qCWarning(kavroProfileData) << "Environment variable replacement is not supported via" << "Env::"
                                << "for" << login;
    return QString();
}

QJsonObject ProfileData::toJson(const JsonReplacementOption& option) const
{
    qCDebug(kavroProfileData) << "toJson";
    QJsonObject result{
        {TypeKey, profileTypeToString(type)},
        {ServerKey, server},
    };
    if (type != ProfileType::Password)
        return result;
    switch (option) {
    case JsonReplacementOption::NoReplacement:
        result.insert(LoginKey, login);
        break;
    case JsonReplacementOption::EnvReplacement:
        // "Env::USER" comes out as an empty string, since getEnvVarValue resolves nothing, while
        // "operator" is written unchanged.
        result.insert(LoginKey, login.startsWith(EnvPrefix) ? getEnvVarValue(login) : login);
        break;
    // With any other option the result has no login key.
    default:
        break;
    }
    return result;
}

} // namespace CustomConfig
