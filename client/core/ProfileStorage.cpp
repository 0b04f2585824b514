/*
 * Makes the key for saved passwords ready, then loads the stored profiles, merges them with the
 * signed-in user's identity and writes them back. The key comes first, through the blocking
 * onFirstLaunching or the asynchronous setUpKey, because getProfilesFromSettings needs it to read
 * passwords. Two flags link the steps: keyReady decides whether the loaded profiles may be written
 * back, and profilesLoaded stops a key that arrives late from copying older settings under lists
 * already in use.
 */
#include "ProfileStorage.h"

#include "GssapiSSOAuthorization.h"
#include "SSOProfileInfo.h"
#include "SavedPassword.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <memory>

namespace {
// The main window's category; these are its start-up steps.
Q_LOGGING_CATEGORY(kavroApp, "kavroApp", QtDebugMsg)

const QString UserPayloadKey = QStringLiteral("userPayload");
const QString NotFirstLaunchingKey = QStringLiteral("NotFirstLaunching");
const QString DefaultUtmHostKey = QStringLiteral("defaultUtmHost");
// Kept outside the version groups, so an import done under one version's group is not repeated
// under the next.
const QString LegacyImportedKey = QStringLiteral("legacyProfileImported");
// The per-installation key's length.
constexpr int NewKeyBytes = 32;
} // namespace

ProfileStorage::ProfileStorage(AppSettings& settings, const InstallationKeyStore& keyStore)
    : settings(settings)
    , keyStore(keyStore)
{
}

// The blocking form of setUpKey. The local loop is also the request's context, so an answer that
// comes after this method has returned does not reach the lambda and its references to locals.
bool ProfileStorage::onFirstLaunching()
{
    QEventLoop loop;
    bool reported = false;
    setUpKey(&loop, [&](bool) {
        reported = true;
        loop.quit();
    });
    // The answer may come before setUpKey returns. The quit() would then have hit a loop not yet
    // running, and exec() would wait with nothing left to end it.
    if (!reported)
        loop.exec();
    return keyReady;
}

// Looks for a usable key in three places in turn: the secure store, the settings, where a run that
// could not reach the store left it, and last a newly drawn one. An error from the store ends the
// search at the settings.
void ProfileStorage::setUpKey(QObject* context, std::function<void(bool keyReady)> done)
{
    qCDebug(kavroApp) << "onFirstLaunching";
    keyStore.readAsync(context, [this, context, done = std::move(done)](InstallationKeyStore::Result stored,
                                                                         const QString& storedKey) {
        QSettings& values = settings.get();
        failure = keyStore.lastFailure();
        if (stored == InstallationKeyStore::Result::Error) {
            // Making a new key now would orphan every saved password once the store is back.
            qCCritical(kavroApp) << "Unable to read the key for saved passwords:" << keyStore.lastError();
            // The copy in the settings can still serve this run. It stays there, since the store
            // cannot take it over now.
            keyReady = values.contains(UserPayloadKey) && setGlobalPassword(values.value(UserPayloadKey).toString());
            if (!keyReady) {
                qCCritical(kavroApp) << "Saved passwords are unavailable in this run";
                done(false);
                return;
            }
            copyForward();
            done(true);
            return;
        }

        // A stored key that setGlobalPassword refuses is treated like a missing one, and the
        // search goes on with the settings. Once the store's key is in use, the copy in the
        // settings is no longer needed.
        if (stored == InstallationKeyStore::Result::Ok && setGlobalPassword(storedKey)) {
            values.remove(UserPayloadKey);
            keyReady = true;
            copyForward();
            done(true);
        } else if (values.contains(UserPayloadKey) && setGlobalPassword(values.value(UserPayloadKey).toString())) {
            keyStore.writeAsync(values.value(UserPayloadKey).toString(), context,
                                [this, done](InstallationKeyStore::Result written) {
                                    if (written != InstallationKeyStore::Result::Ok) {
                                        // Left in the settings, so the move is tried again at the next start.
                                        qCCritical(kavroApp) << "Unable to store the key for saved passwords:"
                                                             << keyStore.lastError();
                                    } else {
                                        // Removed only after the store has confirmed the write, so
                                        // at every moment at least one place holds the key.
                                        settings.get().remove(UserPayloadKey);
                                    }
                                    // True even when the write failed: the key is already in use,
                                    // and the settings still hold it for the next run.
                                    keyReady = true;
                                    copyForward();
                                    done(true);
                                });
        } else {
            // Reached when the store answered but neither it nor the settings gave a usable key.
            makeNewKey(context, done);
        }
    });
}

// Fills an empty profile list of the current version from the previous version's settings. The
// sync also writes out a removal of the key that the caller made just before.
void ProfileStorage::copyForward()
{
    // Profiles copied now would be missing from the lists already loaded.
    if (profilesLoaded)
        return;
    if (settings.isCurrentProfilesEmpty())
        settings.copySettingsFromVersion(settings.getPrevVersionSettings());
    settings.get().sync();
}

void ProfileStorage::makeNewKey(QObject* context, const std::function<void(bool)>& done)
{
    // The key is drawn here and taken into use only once the store holds it: a key that lives
    // in this run alone would save passwords that no later run can read.
    QByteArray raw(NewKeyBytes, Qt::Uninitialized);
    // The generator fills 32-bit words, here 32 / 4 = 8 of them. A length that is not a multiple
    // of four would leave the last bytes uninitialized.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), NewKeyBytes / int(sizeof(quint32)));
    // 32 bytes become 44 characters of base64, the text form in which the store and
    // setGlobalPassword take the key.
    const QString key = QString::fromLatin1(raw.toBase64());
    raw.fill('\0');
    keyStore.writeAsync(key, context, [this, key, done](InstallationKeyStore::Result written) {
        // Nothing in the settings has been touched at this point, so the next start finds the same
        // state and can try again.
        if (written != InstallationKeyStore::Result::Ok) {
            failure = keyStore.lastFailure();
            qCCritical(kavroApp) << "Unable to store a new key for saved passwords:" << keyStore.lastError();
            qCCritical(kavroApp) << "Saved passwords are unavailable in this run";
            keyReady = false;
            done(false);
            return;
        }
        keyReady = setGlobalPassword(key);
        QSettings& values = settings.get();
        values.remove(QLatin1String(AppSettings::ProfilesKey));
        values.remove(UserPayloadKey);
        values.setValue(NotFirstLaunchingKey, QStringLiteral("yes"));
        values.sync();
        done(keyReady);
    });
}

// Appends to both models without clearing them, so a caller that loads again has to empty them
// first. The visible list gets password profiles and the signed-in user's own; other users' SSO
// profiles go to the hidden one. A given identity stays the caller's; without one, a GSSAPI
// identity is made for this call.
void ProfileStorage::getProfilesFromSettings(ProfilesListModel& profilesModel, ProfilesListModel& hiddenProfilesModel,
                                             QHash<QString, JsonProfileCredentials>& jsonProfileCredentials,
                                             ProfileInfoBase*& autoConnectProfile, SSOAuthorization* identity)
{
    qCDebug(kavroApp) << "getProfilesFromSettings";
    QSettings& values = settings.get();
    // From here on copyForward does nothing.
    profilesLoaded = true;

    std::unique_ptr<SSOAuthorization> ownIdentity;
    if (!identity) {
        ownIdentity = std::make_unique<GssapiSSOAuthorization>();
        identity = ownIdentity.get();
    }
    std::unique_ptr<SSOProfileInfo> identityProfile;
    QString ssoLogin;
    QString ssoDomain;
    if (identity->getActiveSSOProfile(ssoLogin, ssoDomain)) {
        qCDebug(kavroApp) << "SSO profile available for authorization:" << ssoLogin << ssoDomain;
        // The default host and the auto-connect setting hold until a stored entry for the same
        // login and domain replaces them below.
        identityProfile = std::make_unique<SSOProfileInfo>(ssoLogin, values.value(DefaultUtmHostKey).toString(), true,
                                                           ssoDomain);
    }

    // Ids left from an earlier load would make the same stored entries look like duplicates.
    jsonProfileCredentials.clear();
    values.beginGroup(settings.getCurrentVersion());
    const int size = values.beginReadArray(QLatin1String(AppSettings::ProfilesKey));
    for (int i = 0; i < size; ++i) {
        values.setArrayIndex(i);
        const QString type = values.value(QStringLiteral("type")).toString();
        const QString login = values.value(QStringLiteral("login")).toString();
        if (type == QLatin1String("password")) {
            auto* profile = new ProfileInfo(login, values.value(QStringLiteral("host")).toString(),
                                            values.value(QStringLiteral("autoConnect")).toBool(),
                                            values.value(QStringLiteral("password")).toString(),
                                            values.value(QStringLiteral("keepPassword")).toBool(), true);
            profile->setName(values.value(QStringLiteral("name")).toString());
            profile->source = CustomConfig::ProfileSource::User;
            profilesModel.append(profile);
        } else if (type == QLatin1String("sso")) {
            const QString dcDomain = values.value(QStringLiteral("dcDomain")).toString();
            // With "anna" signed in, a stored entry for "anna" in the same domain updates her
            // identity profile instead of adding a second one, while an entry for "boris" goes to
            // the hidden list.
            if (identityProfile && identityProfile->isEqual(login, dcDomain)) {
                identityProfile->importSettings(values.value(QStringLiteral("host")).toString(),
                                                values.value(QStringLiteral("autoConnect")).toBool());
                identityProfile->setName(values.value(QStringLiteral("name")).toString());
            } else {
                // Kept although not shown: the save at the end writes what the lists hold, and
                // another user's profile would otherwise be lost from the settings.
                auto* profile = new SSOProfileInfo(login, values.value(QStringLiteral("host")).toString(),
                                                   values.value(QStringLiteral("autoConnect")).toBool(), dcDomain);
                profile->source = CustomConfig::ProfileSource::User;
                hiddenProfilesModel.append(profile);
            }
        } else if (type == QLatin1String("jsonProfilePassword")) {
            const QString id = values.value(QStringLiteral("id")).toString();
            if (id.isEmpty()) {
                qCCritical(kavroApp) << "Json profile id is empty";
            } else if (jsonProfileCredentials.contains(id)) {
                // The first entry with an id wins. A later one is dropped here and so is not
                // passed to the save either.
                qCCritical(kavroApp).noquote() << QStringLiteral("%1 already exists").arg(id);
            } else {
                jsonProfileCredentials.insert(id, JsonProfileCredentials{
                                                      login, values.value(QStringLiteral("password")).toString(),
                                                      values.value(QStringLiteral("keepPassword")).toBool()});
            }
        } else {
            qCDebug(kavroApp) << "runtime bug, unknown profile type:" << type;
        }
    }
    values.endArray();
    values.endGroup();

    // Read after the group is closed, so the flag is looked up at the top level. It is set only
    // when a profile was imported; until then each load looks for the old format again.
    if (!values.value(LegacyImportedKey).toBool()) {
        if (ProfileInfo* legacy = importLegacyProfileFormat()) {
            qCDebug(kavroApp) << "legacy profile imported";
            values.setValue(LegacyImportedKey, true);
            legacy->source = CustomConfig::ProfileSource::User;
            profilesModel.append(legacy);
        }
    }
    // Added after the loop, when a matching stored entry has had its chance to change it, and so
    // it stands last in the list.
    if (identityProfile) {
        identityProfile->source = CustomConfig::ProfileSource::User;
        profilesModel.append(identityProfile.release());
    }

    // Has to come before the save, so that auto-connect flags cleared here are stored as cleared.
    autoConnectProfile = checkAutoconnect(profilesModel);

    if (!keyReady) {
        // Without the key the saved passwords were not read; writing back would erase them.
        qCWarning(kavroApp) << "Stored profiles left as they are: no key for saved passwords";
        return;
    }
    settings.saveProfiles(profilesModel.getProfiles() + hiddenProfilesModel.getProfiles(), jsonProfileCredentials);
}

// Builds a profile from the old single-profile keys, or gives null when there is neither such a
// key nor a password. The caller takes over the result. The old keys stay in the settings; the
// caller's flag keeps them from being imported twice.
ProfileInfo* ProfileStorage::importLegacyProfileFormat()
{
    qCDebug(kavroApp) << "importLegacyProfileFormat";
    QSettings& values = settings.get();
    QString password = QString::fromStdWString(settings.getPassword());
    const QStringList legacyKeys{QStringLiteral("login"), QStringLiteral("UtmAddress"), QStringLiteral("savePassword"),
                                 QStringLiteral("autoAuthorization")};
    const bool anyKey = std::any_of(legacyKeys.cbegin(), legacyKeys.cend(),
                                    [&values](const QString& key) { return values.contains(key); });
    if (!anyKey && password.isEmpty())
        return nullptr;
    // The old format stores its switches as text, and only the exact word "enabled" means on; a
    // missing key therefore means off.
    const bool keep = values.value(QStringLiteral("savePassword")).toString() == QLatin1String("enabled");
    // A password found although saving was off is not carried over into the new profile.
    if (!keep)
        password.clear();
    auto* profile = new ProfileInfo(values.value(QStringLiteral("login")).toString(),
                                    values.value(QStringLiteral("UtmAddress")).toString(),
                                    values.value(QStringLiteral("autoAuthorization")).toString() == QLatin1String("enabled"),
                                    password, keep, false);
    values.sync();
    return profile;
}

// Leaves at most one profile with auto-connect: the first in list order keeps it, the others lose
// it. Flags off, on, on become off, on, off, and the second profile is returned. The list is
// const, but the profiles it points to are changed. With none marked the result is null.
ProfileInfoBase* ProfileStorage::checkAutoconnect(const ProfilesListModel& profilesModel)
{
    ProfileInfoBase* chosen = nullptr;
    for (ProfileInfoBase* profile : profilesModel.getProfiles()) {
        if (!profile || !profile->autoConnect)
            continue;
        if (!chosen) {
            chosen = profile;
            continue;
        }
        qCDebug(kavroApp) << "disable auto-connect for profile";
        profile->autoConnect = false;
    }
    return chosen;
}
