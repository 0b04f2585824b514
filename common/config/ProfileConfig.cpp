/*
 * Reads one entry of the profiles array, copies it deeply and writes it back to JSON. The
 * constructor reads the fields first and checks the password rules afterwards, since those need
 * name, options and data together. The "type" inside the data decides which class is built, and
 * copying has to make that choice again because the data is held through a base class pointer.
 * Options and data append their errors to this entry's list, which goes to the parent at the end.
 */
#include "ProfileConfig.h"

#include "ProfileCertData.h"
#include "ProfileSSOData.h"

#include <QUuid>

Q_LOGGING_CATEGORY(kavroProfileConfig, "kavroProfileConfig", QtDebugMsg)

namespace CustomConfig {

namespace {
const QString IdKey = QStringLiteral("id");
const QString NameKey = QStringLiteral("name");
const QString SourceKey = QStringLiteral("source");
const QString OptionsKey = QStringLiteral("profile_options");
const QString DataKey = QStringLiteral("data");
const QString TypeKey = QStringLiteral("type");
const QString JsonSource = QStringLiteral("json");
const QString UserSource = QStringLiteral("user");

QString sourceToString(ProfileSource source)
{
    switch (source) {
    case ProfileSource::Json:
        return JsonSource;
    case ProfileSource::User:
        return UserSource;
    case ProfileSource::Unknown:
        break;
    }
    return QString(QLatin1String(""));
}

// Copies by the stored type, because copying through the base reference alone would cut off the
// fields of a derived class. A new data class needs a case here as well as in parseData.
std::unique_ptr<ProfileData> copyData(const ProfileData& data)
{
    switch (data.type) {
    case ProfileType::Sso:
        if (const auto* sso = dynamic_cast<const ProfileSSOData*>(&data))
            return std::make_unique<ProfileSSOData>(*sso);
        break;
    case ProfileType::Device:
        if (const auto* cert = dynamic_cast<const ProfileCertData*>(&data))
            return std::make_unique<ProfileCertData>(*cert);
        break;
    default:
        break;
    }
    return std::make_unique<ProfileData>(data);
}
} // namespace

ProfileConfig::ProfileConfig(const QJsonObject& object, QList<QString>& parentErrors, ValidationType validation)
    : JsonConfig(validation)
{
    qCDebug(kavroProfileConfig) << "ProfileConfig";
    parseId(object);
    parseSource(object);
    parseName(object);
    parseOptions(object);
    parseData(object);
    validatePasswordProfile();
    checkUnexpectedKeys(kavroProfileConfig, object,
                        {QLatin1StringView("id"), QLatin1StringView("name"), QLatin1StringView("source"),
                         QLatin1StringView("profile_options"), QLatin1StringView("data")});
    // This has to stay last: errors added after it would remain in this entry's list and not reach
    // the document's.
    appendErrorsTo(parentErrors);
}

// Recorded errors are not copied, so a copy starts with an empty list. Options and data are
// duplicated, so the two objects do not share them.
ProfileConfig::ProfileConfig(const ProfileConfig& other)
    : JsonConfig(other.validationType)
    , name(other.name)
    , source(other.source)
    , id(other.id)
    , data(other.data ? copyData(*other.data) : nullptr)
    , options(other.options ? std::make_unique<ProfileOptions>(*other.options) : nullptr)
{
}

ProfileConfig& ProfileConfig::operator=(const ProfileConfig& other)
{
    if (this != &other) {
        // The deep copy is finished before this object changes, so an allocation that fails while
        // copying leaves it as it was.
        ProfileConfig copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ProfileConfig::~ProfileConfig() = default;

void ProfileConfig::parseId(const QJsonObject& object)
{
    const auto it = object.constFind(IdKey);
    if (it == object.constEnd()) {
        // A missing id is logged but not recorded as an error. The new one is random, so reading
        // the same document twice gives this profile different ids.
        id = QUuid::createUuid().toString(QUuid::WithBraces);
        qCWarning(kavroProfileConfig).noquote() << "Generated uuid for profile config: " + id;
        return;
    }
    if (!it->isString()) {
        reportProblem(kavroProfileConfig, notStringText(IdKey));
        return;
    }
    const QUuid uuid = QUuid::fromString(it->toString());
    // Bad text does not throw but gives a null id; the member is cleared so that it does not hold
    // text that failed the check.
    if (uuid.isNull()) {
        id.clear();
        reportProblem(kavroProfileConfig, QStringLiteral("\"%1\" is not a guid").arg(IdKey));
        return;
    }
    // Writing the parsed value back gives one spelling, lower case with braces, so ids that differ
    // only in case or braces compare equal in Config's duplicate check.
    id = uuid.toString(QUuid::WithBraces);
}

void ProfileConfig::parseSource(const QJsonObject& object)
{
    const auto it = object.constFind(SourceKey);
    if (it == object.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(SourceKey));
    } else if (!it->isString()) {
        reportProblem(kavroProfileConfig, notStringText(SourceKey));
    } else {
        // Case is ignored, so "JSON" counts as json. For "user" or an unlisted text, full
        // validation records nothing, while the other validation types add an error below.
        const QString text = it->toString();
        if (text.compare(JsonSource, Qt::CaseInsensitive) == 0)
            source = ProfileSource::Json;
        else if (text.compare(UserSource, Qt::CaseInsensitive) == 0)
            source = ProfileSource::User;
        else
            source = ProfileSource::Unknown;
    }
    // Only full validation (the service checking an administrator's document) accepts any source.
    if (validationType != ValidationType::FullValidation && source != ProfileSource::Json)
        recordUnlogged(QStringLiteral("\"source\" has incorrect value"));
}

void ProfileConfig::parseName(const QJsonObject& object)
{
    // A missing key is reported here because readString stays silent about it.
    if (!object.contains(NameKey))
        reportProblem(kavroProfileConfig, notFoundText(NameKey));
    else
        readString(kavroProfileConfig, object, NameKey, name);
}

void ProfileConfig::parseOptions(const QJsonObject& object)
{
    const auto it = object.constFind(OptionsKey);
    if (it == object.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(OptionsKey));
        return;
    }
    options = std::make_unique<ProfileOptions>(it->toObject(), errors, validationType);
}

void ProfileConfig::parseData(const QJsonObject& object)
{
    const auto it = object.constFind(DataKey);
    if (it == object.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(DataKey));
        return;
    }
    const QJsonObject dataObject = it->toObject();
    const auto typeIt = dataObject.constFind(TypeKey);
    if (typeIt == dataObject.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(TypeKey));
        return;
    }
    // A "type" that is not a string reads as empty text and ends as unknown. "terminal" is a known
    // type but is refused for an entry of this list. In both cases data stays null and toJson
    // leaves the key out.
    switch (stringToProfileType(typeIt->toString())) {
    case ProfileType::Password:
        data = std::make_unique<ProfileData>(dataObject, errors, validationType);
        break;
    case ProfileType::Sso:
        data = std::make_unique<ProfileSSOData>(dataObject, errors, validationType);
        break;
    case ProfileType::Device:
        data = std::make_unique<ProfileCertData>(dataObject, errors, validationType);
        break;
    case ProfileType::Undefined:
    case ProfileType::Terminal:
        reportProblem(kavroProfileConfig, QStringLiteral("Unknown profile type"));
        break;
    }
}

void ProfileConfig::validatePasswordProfile()
{
    // Without data there is no type to check, and parseData has already reported the reason.
    if (!data || data->type != ProfileType::Password)
        return;
    const QString typeText = profileTypeToString(ProfileType::Password);
    if (options && options->autoconnect)
        reportProblem(kavroProfileConfig,
                      QStringLiteral("It is not possible to use autoconnect for \"%1 type\" profile. "
                                     "Profile name is \"%2\"")
                          .arg(typeText, name));
    // The two rules are independent: a password profile with autoconnect and no server gives two
    // messages.
    if (data->server.isEmpty())
        reportProblem(kavroProfileConfig,
                      QStringLiteral("It is not possible to use \"%1 type\" profile without server set. "
                                     "Profile name is \"%2\"")
                          .arg(typeText, name));
}

QJsonObject ProfileConfig::toJson(const JsonReplacementOption& option) const
{
    qCDebug(kavroProfileConfig) << "toJson";
    QJsonObject result{
        {IdKey, id},
        {NameKey, name},
        {SourceKey, sourceToString(source)},
    };
    // An entry without options or data is written without those keys.
    if (options)
        result.insert(OptionsKey, options->toJson(option));
    if (data)
        result.insert(DataKey, data->toJson(option));
    return result;
}

} // namespace CustomConfig
