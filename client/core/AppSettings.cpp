/*
 * Keeps the profile array of each client version in its own group of one QSettings object, named
 * by the version text. Migration picks an older group by comparing version numbers, reads its
 * array into parallel key and value lists, and writes those under the current version. Saving
 * replaces the current array as a whole. The group and array position of that object is shared
 * state, so each method closes what it opens before it returns.
 */
#include "AppSettings.h"

#include "AgentBuild.h"

#include <QLoggingCategory>
#include <array>

Q_LOGGING_CATEGORY(appSettings, "appSettings", QtDebugMsg)

namespace {

constexpr int ComparedVersionParts = 4;

// Splits a dotted version into four numbers; missing or non-numeric parts count as 0 and parts
// after the fourth are ignored. "5.2.10" gives 5, 2, 10, 0, and empty text gives four zeros. The
// profiles key becomes -1, 0, 0, 0, which is below empty text too.
std::array<long long, ComparedVersionParts> versionNumbers(const QString& text)
{
    // The top-level array of the layout without version groups sorts before every version.
    const QString version = text == QLatin1String(AppSettings::ProfilesKey) ? QStringLiteral("-1") : text;
    const QStringList parts = version.split(QLatin1Char('.'));
    std::array<long long, ComparedVersionParts> numbers{};
    for (int i = 0; i < ComparedVersionParts && i < parts.size(); ++i) {
        bool ok = false;
        const long long value = parts.at(i).toLongLong(&ok, 10);
        numbers[i] = ok ? value : 0;
    }
    return numbers;
}

} // namespace

int compareVersionString(const QString& left, const QString& right)
{
    const auto l = versionNumbers(left);
    const auto r = versionNumbers(right);
    for (int i = 0; i < ComparedVersionParts; ++i) {
        if (l[i] != r[i])
            return l[i] > r[i] ? 1 : -1;
    }
    return 0;
}

AppSettings::AppSettings(const QString& version, QSettings::Scope scope)
    : settings(QSettings::NativeFormat, scope, QStringLiteral(KAVRO_SETTINGS_ORGANIZATION), QStringLiteral(KAVRO_SETTINGS_APPLICATION))
    , currentVersion(version)
{
}

AppSettings::AppSettings(const QString& version, const QString& fileName, QSettings::Format format)
    : settings(fileName, format)
    , currentVersion(version)
{
}

QString AppSettings::getCurrentVersion() const
{
    return currentVersion;
}

// A missing array and a stored size of 0 both count as empty. Not const, because opening the group
// and array moves the position inside the settings object.
bool AppSettings::isCurrentProfilesEmpty()
{
    qCDebug(appSettings) << "isCurrentProfilesEmpty";
    settings.beginGroup(currentVersion);
    const int size = settings.beginReadArray(QLatin1String(ProfilesKey));
    settings.endArray();
    settings.endGroup();
    return size == 0;
}

QString AppSettings::getPrevVersionSettings() const
{
    QString result;
    const QStringList groups = settings.childGroups();
    for (const QString& group : groups) {
        if (compareVersionString(group, result) >= 0 && compareVersionString(group, currentVersion) < 0)
            result = group;
    }
    return result;
}

bool AppSettings::copySettingsFromVersion(const QString& version)
{
    qCDebug(appSettings) << "copySettingsFromVersion" << version;
    QList<QString> keys;
    QList<QVariant> values;
    const int read = copyProfileSettings(version, keys, values);
    const int written = insertProfileSettings(currentVersion, keys, values);
    // Equal counts mean that each key read was also written; an empty source gives 0 and 0 and
    // succeeds. One skipped key is enough to drop the whole copied array below.
    if (read == written) {
        settings.sync();
        return true;
    }
    qCWarning(appSettings) << "Incomplete copy of the profiles of" << version << "removed:" << written << "of" << read;
    settings.beginGroup(currentVersion);
    settings.remove(QLatin1String(ProfilesKey));
    settings.endGroup();
    return false;
}

// Fills two parallel lists, where values[i] belongs to keys[i], and returns their length. Keys
// carry the 1-based entry number: "login" of the first entry becomes "1\login".
int AppSettings::copyProfileSettings(const QString& version, QList<QString>& keys, QList<QVariant>& values)
{
    keys.clear();
    values.clear();
    settings.beginGroup(version);
    const int size = settings.beginReadArray(QLatin1String(ProfilesKey));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        const QStringList entryKeys = settings.allKeys();
        for (const QString& key : entryKeys) {
            // A key inside a subgroup keeps its separators as backslashes, so it does not pass
            // as an entry key when written back.
            keys.append(QStringLiteral("%1\\%2").arg(i + 1).arg(QString(key).replace(QLatin1Char('/'), QLatin1Char('\\'))));
            values.append(settings.value(key));
        }
    }
    settings.endArray();
    settings.endGroup();
    return int(keys.size());
}

int AppSettings::insertProfileSettings(const QString& version, const QList<QString>& keys,
                                       const QList<QVariant>& values)
{
    if (keys.size() != values.size())
        return -1;
    int written = 0;
    settings.beginGroup(version);
    // Old entries go first; otherwise keys of an earlier, longer array would stay beside the new
    // ones.
    settings.remove(QLatin1String(ProfilesKey));
    settings.beginWriteArray(QLatin1String(ProfilesKey));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QStringList parts = keys.at(i).split(QLatin1Char('\\'));
        // Exactly a number and a name are accepted. A subgroup key such as "1\a\b" splits into
        // three parts and is not counted, which makes copySettingsFromVersion see an incomplete
        // copy.
        if (parts.size() != 2)
            continue;
        bool ok = false;
        const int number = parts.at(0).toInt(&ok);
        if (!ok || number <= 0)
            continue;
        // Keys count entries from 1 and setArrayIndex from 0, so "3\login" goes to index 2 and
        // lands in the third entry again.
        settings.setArrayIndex(number - 1);
        settings.setValue(parts.at(1), values.at(i));
        ++written;
    }
    settings.endArray();
    settings.endGroup();
    return written;
}

void AppSettings::saveProfiles(const QList<ProfileInfoBase*>& profiles)
{
    writeProfiles(profiles, nullptr);
}

void AppSettings::saveProfiles(const QList<ProfileInfoBase*>& profiles,
                               const QHash<QString, JsonProfileCredentials>& credentials)
{
    writeProfiles(profiles, &credentials);
}

// Shared by both saveProfiles overloads; null credentials mean that just the profiles are written.
// The old array is removed first, so entries not in the arguments are gone afterwards.
void AppSettings::writeProfiles(const QList<ProfileInfoBase*>& profiles,
                                const QHash<QString, JsonProfileCredentials>* credentials)
{
    qCDebug(appSettings) << "saveProfiles";
    settings.beginGroup(currentVersion);
    settings.remove(QLatin1String(ProfilesKey));
    settings.beginWriteArray(QLatin1String(ProfilesKey));
    int index = 0;
    for (const ProfileInfoBase* profile : profiles) {
        // The index moves on for a null profile too, so later profiles keep their position in the
        // list.
        settings.setArrayIndex(index++);
        if (profile)
            profile->saveProfile(settings);
    }
    if (credentials) {
        for (auto it = credentials->cbegin(); it != credentials->cend(); ++it) {
            // Credentials continue the same array after the profiles: with two profiles, the first
            // credential gets index 2. The type text marks these entries, and the hash key is
            // stored as their id.
            settings.setArrayIndex(index++);
            settings.setValue(QStringLiteral("type"), QStringLiteral("jsonProfilePassword"));
            settings.setValue(QStringLiteral("login"), it->login);
            settings.setValue(QStringLiteral("password"), it->password);
            settings.setValue(QStringLiteral("keepPassword"), it->keepPassword);
            settings.setValue(QStringLiteral("id"), it.key());
        }
    }
    settings.endArray();
    settings.endGroup();
    settings.sync();
}

std::wstring AppSettings::getPassword() const
{
    return {};
}

int AppSettings::savePassword(const std::wstring&)
{
    return 0;
}

int AppSettings::removePassword()
{
    return 0;
}
