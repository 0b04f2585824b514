/*
 * Keeps a login-and-password profile in step with its saved form. Saved text goes through
 * takeSavedPassword(), which leaves either a readable password or the original text in
 * unreadablePassword. When saveProfile() writes the settings, getEncryptedPassword() chooses
 * between the two, so a password that cannot be read today is written back unchanged. Profiles of
 * the JSON configuration store only their credentials and the entry's id, which is how the
 * constructor finds them again; the user's own profiles store host, name and autoConnect as well.
 */
#include "ProfileInfo.h"

#include "SavedPassword.h"
#include "UserProfilesLog.h"

ProfileInfo::ProfileInfo(const QString& login, const QString& host, bool autoConnect, const QString& password,
                         bool keepPassword, bool passwordIsEncrypted)
    : ProfileInfoBase(login, host, autoConnect)
    , password(passwordIsEncrypted ? QString() : password)
    , keepPassword(keepPassword)
{
    // Inside this body `password` is the parameter, which hides the member, so the saved text is
    // what gets passed on.
    if (passwordIsEncrypted)
        takeSavedPassword(password);
    // "anna" and "utm.local" give "anna/utm.local", a host alone gives "/utm.local", and neither
    // gives an empty name.
    setName(login.isEmpty() && host.isEmpty() ? QString() : QStringLiteral("%1/%2").arg(login, host));
}

ProfileInfo::ProfileInfo(const QString& host)
    : ProfileInfo(QString(), host, false, QString(), false, false)
{
}

ProfileInfo::ProfileInfo(CustomConfig::ProfileConfig& entry, const QHash<QString, JsonProfileCredentials>& credentials)
    : ProfileInfoBase(entry)
{
    // A read-only entry ignores stored credentials even when its id has some; saveProfile() skips
    // it likewise.
    if (isReadOnlyEntry())
        return;
    const auto stored = credentials.constFind(jsonConfig->id);
    if (stored == credentials.constEnd())
        return;
    login = stored->login;
    takeSavedPassword(stored->password);
    keepPassword = stored->keepPassword;
}

void ProfileInfo::setLoginFromJsonConfig(const CustomConfig::ProfileConfig& entry,
                                         QHash<QString, JsonProfileCredentials>& credentials)
{
    qCDebug(kavroUserProfiles) << "setLoginFromJsonConfig";
    if (!entry.data || entry.data->login.isEmpty())
        return;
    login = entry.data->login;
    if (!jsonConfig)
        return;
    // Only an id that already has credentials is updated: find() adds nothing, where operator[]
    // would insert an entry.
    const auto stored = credentials.find(jsonConfig->id);
    if (stored != credentials.end())
        stored->login = login;
}

void ProfileInfo::takeSavedPassword(const QString& saved)
{
    password = decryptAES(saved);
    unreadablePassword = password.isEmpty() ? saved : QString();
}

bool ProfileInfo::readSavedPasswordAgain()
{
    // A password typed since then is newer than the saved one.
    if (unreadablePassword.isEmpty() || !password.isEmpty())
        return false;
    takeSavedPassword(unreadablePassword);
    return !password.isEmpty();
}

QString ProfileInfo::getEncryptedPassword() const
{
    if (!keepPassword)
        return {};
    if (!password.isEmpty()) {
        // Without a key this is empty, and the older saved form, if there is one, is returned
        // instead.
        const QString saved = encryptAES(password);
        if (!saved.isEmpty())
            return saved;
    }
    // Rewriting it empty would lose it for good once the right key is back.
    return unreadablePassword;
}

bool ProfileInfo::isValid() const
{
    return !login.isEmpty() && !password.isEmpty();
}

bool ProfileInfo::isReadOnlyEntry() const
{
    return jsonConfig && jsonConfig->options && jsonConfig->options->readOnly;
}

void ProfileInfo::saveProfile(QSettings& settings) const
{
    qCDebug(kavroUserProfiles) << "saveProfile";
    if (jsonConfig) {
        // Credentials are looked up by id, so without one they could not be matched to their entry
        // again.
        if (jsonConfig->id.isEmpty() || isReadOnlyEntry())
            return;
        settings.setValue(QStringLiteral("type"), QStringLiteral("jsonProfilePassword"));
        settings.setValue(QStringLiteral("login"), login);
        settings.setValue(QStringLiteral("password"), getEncryptedPassword());
        settings.setValue(QStringLiteral("keepPassword"), keepPassword);
        settings.setValue(QStringLiteral("id"), jsonConfig->id);
        return;
    }
    saveBaseProfile(settings, QStringLiteral("password"));
    settings.setValue(QStringLiteral("password"), getEncryptedPassword());
    settings.setValue(QStringLiteral("keepPassword"), keepPassword);
    settings.setValue(QStringLiteral("name"), name());
}
