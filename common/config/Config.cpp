/*
 * Reads the administrator's JSON, from text or from a file, into client options, profiles and
 * terminal data, and writes them back. Both constructors take the same path: get the root object,
 * then parse it. A root with "terminal_data", or one that asks only for the default configuration,
 * ends the parsing early. Otherwise options and profiles are read, and the checks on the whole
 * document come last because they need the finished profiles. Nested objects append to this
 * object's error list, and exceptions from reading end up there too.
 */
#include "Config.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <stdexcept>

// Declared for this unit; the root-level warnings go to the profile entries' category.
Q_LOGGING_CATEGORY(kavroConfig, "kavroConfig", QtDebugMsg)
Q_DECLARE_LOGGING_CATEGORY(kavroProfileConfig)

namespace CustomConfig {

namespace {
const QString TerminalDataKey = QStringLiteral("terminal_data");
const QString DefaultConfigKey = QStringLiteral("default_config");
const QString GuiClientOptionsKey = QStringLiteral("gui_client_options");
const QString ProfilesKey = QStringLiteral("profiles");

std::string pathText(const std::filesystem::path& path)
{
    return path.string();
}
} // namespace

Config::Config(const QString& text, ValidationType validation)
    : JsonConfig(validation)
{
    try {
        parseJsonObject(getJsonObject(text.toUtf8()), validation);
    } catch (const std::exception& e) {
        if (recordsErrors())
            errors.append(QString::fromUtf8(e.what()));
    }
}

Config::Config(const std::filesystem::path& path, ValidationType validation)
    : JsonConfig(validation)
{
    // A missing, unreadable, empty or oversized file throws before parsing starts, so options,
    // profiles and terminal data keep their initial values; the message is dropped under
    // NoValidation.
    try {
        parseJsonObject(getJsonObject(path), validation);
    } catch (const std::exception& e) {
        if (recordsErrors())
            errors.append(QString::fromUtf8(e.what()));
    }
}

Config::~Config() = default;

QJsonObject Config::getJsonObject(const QByteArray& text)
{
    QJsonParseError parseError;
    // Qt's parser refuses documents nested deeper than its fixed limit instead of recursing on.
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(kavroProfileConfig).noquote() << parseError.errorString();
        // Recorded even under NoValidation, unlike problems that go through reportProblem. The
        // empty object returned next is still parsed, so the missing sections are reported after
        // this error.
        recordUnlogged(parseError.errorString());
        return QJsonObject();
    }
    // A top-level array is valid JSON but gives an empty object here.
    return document.object();
}

QJsonObject Config::getJsonObject(const std::filesystem::path& path)
{
    // With an error code the check itself does not throw: a path that cannot be examined counts as
    // missing.
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw std::runtime_error("The given path does not exist: " + pathText(path));
    QFile file(QString::fromStdString(pathText(path)));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Can't read data from: " + pathText(path));
    // One byte past the limit tells an oversized file apart, however the file reports its size.
    const QByteArray content = file.read(MaxFileSize + 1);
    if (content.isEmpty())
        throw std::runtime_error("File is empty: " + pathText(path));
    // The limit is 1048576 bytes: a file of exactly that size passes, while for a larger one
    // reading stops at 1048577 bytes and it is refused here.
    if (content.size() > MaxFileSize)
        throw std::runtime_error(QStringLiteral("File %1 size is greater than %2")
                                     .arg(QString::fromStdString(pathText(path)))
                                     .arg(MaxFileSize)
                                     .toStdString());
    // A syntax error in a file is not reported: the document reads as empty.
    return QJsonDocument::fromJson(content).object();
}

void Config::parseJsonObject(const QJsonObject& root, ValidationType validation)
{
    // The order matters: "terminal_data" wins even when profiles stand beside it, and those are
    // then neither read nor checked.
    if (parseTerminalConfig(root, validation))
        return;
    if (parseDefaultConfig(root))
        return;
    parseGuiClientOptions(root, validation);
    parseProfilesList(root, validation);
    validate(root, validation);
}

bool Config::parseTerminalConfig(const QJsonObject& root, ValidationType validation)
{
    const auto it = root.constFind(TerminalDataKey);
    if (it == root.constEnd())
        return false;
    terminalData.emplace(it->toObject(), errors, validation);
    return true;
}

bool Config::parseDefaultConfig(const QJsonObject& root)
{
    if (root.size() != 1 || !root.contains(DefaultConfigKey))
        return false;
    // With {"default_config": false} parsing goes on, and both ordinary sections are then reported
    // as not found. A value that is not a bool counts as false.
    defaultConfig = root.value(DefaultConfigKey).toBool(false);
    return defaultConfig;
}

void Config::parseGuiClientOptions(const QJsonObject& root, ValidationType validation)
{
    const auto it = root.constFind(GuiClientOptionsKey);
    if (it == root.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(GuiClientOptionsKey));
        return;
    }
    // A value that is not an object reads as an empty one, so the options then exist with both
    // restrictions off, whereas a missing key leaves the pointer null.
    guiClientOptions = std::make_unique<GuiClientConfig>(it->toObject(), errors, validation);
}

void Config::parseProfilesList(const QJsonObject& root, ValidationType validation)
{
    const auto it = root.constFind(ProfilesKey);
    if (it == root.constEnd()) {
        reportProblem(kavroProfileConfig, notFoundText(ProfilesKey));
        return;
    }
    setProfilesJson(it->toArray(), errors, validation);
}

void Config::setProfilesJson(const QJsonArray& array, QList<QString>& errorList, ValidationType validation)
{
    profiles.clear();
    if (array.isEmpty()) {
        reportProblem(kavroProfileConfig, QStringLiteral("json error: \"profiles\" is empty"));
        return;
    }
    // A faulty entry still becomes a profile, so the list keeps the length and order of the array.
    for (const QJsonValue& entry : array)
        profiles.emplace_back(entry.toObject(), errorList, validation);
}

void Config::validate(const QJsonObject& root, ValidationType validation)
{
    switch (validation) {
    case ValidationType::FullValidation:
        validateSimple(root);
        validateFull(root);
        break;
    case ValidationType::SimpleValidation:
        validateSimple(root);
        break;
    case ValidationType::NoValidation:
        break;
    }
}

void Config::validateSimple(const QJsonObject& root)
{
    if (root.isEmpty())
        recordUnlogged(QStringLiteral("Json is empty"));
}

void Config::validateFull(const QJsonObject& root)
{
    checkUnexpectedKeys(kavroProfileConfig, root,
                        {QLatin1StringView("profiles"), QLatin1StringView("gui_client_options")});
    int autoconnectCount = 0;
    QMap<QString, bool> seenIds;
    for (const ProfileConfig& profile : profiles) {
        // The options pointer is null when the entry had no "profile_options"; such a profile does
        // not count as autoconnecting.
        if (profile.options && profile.options->autoconnect) {
            ++autoconnectCount;
            if (!profile.options->autoselect)
                reportProblem(kavroProfileConfig,
                              QStringLiteral("autoconnect is set for profile %1, but autoselect is not set")
                                  .arg(profile.name));
        }
        // The first holder of an id passes and later ones are reported: three profiles sharing one
        // id give two messages.
        if (seenIds.contains(profile.id))
            reportProblem(kavroProfileConfig, QStringLiteral("duplicate \"id\" found in profile: ") + profile.name);
        seenIds.insert(profile.id, true);
    }
    // Checked after the loop, so three autoconnecting profiles give one message, not two.
    if (autoconnectCount >= 2)
        reportProblem(kavroProfileConfig, QStringLiteral("only one profile with autoconnect option is allowed"));
}

QJsonArray Config::getProfilesJson(const JsonReplacementOption& option) const
{
    QJsonArray result;
    for (const ProfileConfig& profile : profiles)
        result.append(profile.toJson(option));
    return result;
}

QJsonObject Config::toJson(const JsonReplacementOption& option) const
{
    QJsonObject result;
    // Sections that were not read are left out: an empty profile list gives no "profiles" key
    // rather than an empty array.
    if (terminalData)
        result.insert(TerminalDataKey, terminalData->toJson(option));
    if (guiClientOptions)
        result.insert(GuiClientOptionsKey, guiClientOptions->toJson(option));
    if (!profiles.empty())
        result.insert(ProfilesKey, getProfilesJson(option));
    return result;
}

std::optional<GuiClientConfig> Config::guiClientConfig() const
{
    if (!guiClientOptions)
        return std::nullopt;
    return *guiClientOptions;
}

std::optional<TerminalProfileData> Config::terminalConfig() const
{
    return terminalData;
}

} // namespace CustomConfig
