/*
 * Keeps the list of connection profiles and the choices made from it, and writes the list to the
 * settings. Stored profiles come first, in the callback of the key setup that load() starts; the
 * administrator's profiles are then appended to the shown model by applyConfiguration. The
 * autoConnect and autoSelect pointers refer to profiles owned elsewhere, so code that removes a
 * profile has to clear them too. Editing runs from beginNewProfile to either completeEdit or
 * cancelEdit, and a password typed for an attempt is dropped when the session's outcome is
 * reported.
 */
#include "ProfileController.h"

#include "GssapiSSOAuthorization.h"
#include "InstallationKeyStore.h"
#include "ProfileInfo.h"
#include "ProfileStorage.h"
#include "SSOProfileInfo.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(kavroApp)

namespace {

// Written by setDefaultUtmHost and read by beginNewProfile, so a profile created later starts with
// the host announced last.
const QString DefaultUtmHostKey = QStringLiteral("defaultUtmHost");

// Logged under the settings page's category, as the configuration's profiles are its rows.
const QLoggingCategory& profilesControlLog()
{
    static const QLoggingCategory category("kavroProfilesControl");
    return category;
}

// An attempt still under way counts as active, not just an authorized session: removeProfile
// refuses in all three states.
bool sessionActive(States state)
{
    return state == States::Authorized || state == States::Processing || state == States::Required2FA;
}

} // namespace

ProfileController::ProfileController(QSharedPointer<AppSettings> settings, QObject* parent)
    : QObject(parent)
    , settings(std::move(settings))
    , profilesModel(QSharedPointer<ProfilesListModel>::create())
    , hiddenProfilesModel(QSharedPointer<ProfilesListModel>::create())
{
}

// Defined here because the header only forward-declares InstallationKeyStore and ProfileStorage,
// and unique_ptr needs the complete types to delete them.
ProfileController::~ProfileController() = default;

void ProfileController::load()
{
    keyStore = std::make_unique<InstallationKeyStore>();
    keyStore->setPromptShown([this] { setStoreState(CredentialStore::Prompting); });
    storage = std::make_unique<ProfileStorage>(*settings, *keyStore);
    // The credential store may keep the user at an unlock prompt or never answer: the profiles
    // (whose saved passwords need the key) come once it has answered.
    storage->setUpKey(this, [this](bool keyReady) {
        storage->getProfilesFromSettings(*profilesModel, *hiddenProfilesModel, jsonProfileCredentials, autoConnect);
        // Set before the signals below, since a receiver of loaded may ask isLoaded() and would
        // otherwise defer its work again.
        loaded_ = true;
        // The profiles are listed even without a key; the watch gives their saved passwords a
        // second chance through onStoreUnlocked.
        if (!keyReady)
            unlockWatch = keyStore->watchUnlock(this, [this] { onStoreUnlocked(); });
        setStoreState(keyReady ? CredentialStore::Ready : missingKeyState());
        emit loaded();
    });
}

// Meaningful only after setUpKey has reported that there is no key. Every failure other than
// Locked is shown as Unavailable.
ProfileController::CredentialStore ProfileController::missingKeyState() const
{
    return storage->keyFailure() == InstallationKeyStore::Failure::Locked ? CredentialStore::Locked
                                                                         : CredentialStore::Unavailable;
}

// Signals real changes only, so a retry that ends in the same state does not notify the page
// again.
void ProfileController::setStoreState(CredentialStore state)
{
    if (state == storeState)
        return;
    storeState = state;
    emit credentialStoreChanged();
}

// Asks for the key once more and, if it comes, lets the password profiles read their saved
// passwords.
void ProfileController::onStoreUnlocked()
{
    // The watch may report again while a retry is still waiting for its answer; a second setUpKey
    // must not overlap the first.
    if (keyRetrying || storage->hasKey())
        return;
    keyRetrying = true;
    storage->setUpKey(this, [this](bool keyReady) {
        keyRetrying = false;
        // The watch stays in place here, so the next unlock starts another retry.
        if (!keyReady) {
            setStoreState(missingKeyState());
            return;
        }
        qCInfo(kavroApp) << "The credential store was unlocked: saved passwords are read";
        if (unlockWatch)
            unlockWatch->deleteLater();
        // The profile being created is in neither model until completeEdit, so it is added by
        // hand.
        QList<ProfileInfoBase*> profiles = allProfiles();
        if (newProfile)
            profiles.append(newProfile.get());
        for (ProfileInfoBase* profile : std::as_const(profiles))
            if (auto* passwordProfile = dynamic_cast<ProfileInfo*>(profile))
                passwordProfile->readSavedPasswordAgain();
        setStoreState(CredentialStore::Ready);
    });
}

QList<ProfileInfoBase*> ProfileController::allProfiles() const
{
    return profilesModel->getProfiles() + hiddenProfilesModel->getProfiles();
}

void ProfileController::applyConfiguration(const CustomConfig::Config& config)
{
    qCDebug(kavroApp) << "setJsonConfig";
    QString ssoLogin;
    QString ssoDomain;
    bool ssoAvailable = false;
    {
        // The scope ends the identity object as soon as the login and domain have been copied out.
        GssapiSSOAuthorization identity;
        ssoAvailable = identity.getActiveSSOProfile(ssoLogin, ssoDomain);
    }

    // The options go first: they may empty the shown list, which would also take out the
    // configuration's profiles if those had been appended already.
    if (const auto options = config.guiClientConfig())
        setGuiOptions(*options);

    for (const CustomConfig::ProfileConfig& configured : config.profiles) {
        const auto type = configured.data ? configured.data->type : CustomConfig::ProfileType::Undefined;
        if (type == CustomConfig::ProfileType::Undefined) {
            qCCritical(profilesControlLog) << "Undefined profile from JSON config";
            continue;
        }
        if (type != CustomConfig::ProfileType::Password && type != CustomConfig::ProfileType::Sso)
            continue;
        // The profile constructors read both objects; an unvalidated entry may lack them.
        if (!configured.options)
            continue;

        CustomConfig::ProfileConfig entry(configured);
        ProfileInfoBase* profile = nullptr;
        if (type == CustomConfig::ProfileType::Password) {
            auto* passwordProfile = new ProfileInfo(entry, jsonProfileCredentials);
            passwordProfile->setLoginFromJsonConfig(entry, jsonProfileCredentials);
            profile = passwordProfile;
        } else if (ssoAvailable) {
            // An SSO profile is listed only when an active identity was found; without one the
            // entry is skipped.
            profile = new SSOProfileInfo(entry, ssoLogin, ssoDomain);
        } else {
            continue;
        }

        // autoconnect counts only together with autoselect, and a later entry replaces an earlier
        // one. With A set to both and B to autoselect alone, autoConnect is A and autoSelect is B.
        if (entry.options->autoselect) {
            if (entry.options->autoconnect)
                autoConnect = profile;
            else
                autoSelect = profile;
        }
        profile->source = CustomConfig::ProfileSource::Json;
        profilesModel->append(profile);
    }
}

void ProfileController::setGuiOptions(const CustomConfig::GuiClientConfig& options)
{
    qCDebug(kavroApp) << "onGuiClientConfigReceived";
    guiClientConfig = std::make_unique<CustomConfig::GuiClientConfig>(options);
    if (!guiClientConfig->denyCreateProfiles)
        return;

    // The user's own profiles go; the configuration's are appended after this.
    const QList<ProfileInfoBase*> removed = profilesModel->getProfiles();
    if (!profilesModel->removeRows(0, profilesModel->rowCount())) {
        qCCritical(kavroApp) << "Failed to remove rows from model";
        return;
    }
    for (ProfileInfoBase* profile : removed)
        removedProfiles.emplace_back(profile);
    autoConnect = nullptr;
}

// False until options have arrived, even with an empty list, and false when the administrator
// denies creating profiles.
bool ProfileController::wantsFirstProfile() const
{
    return guiClientConfig && !guiClientConfig->denyCreateProfiles && profilesModel->rowCount() == 0;
}

void ProfileController::setDefaultUtmHost(const QString& host)
{
    qCDebug(kavroApp) << "setDefaultUtmHost" << host;
    settings->get().setValue(DefaultUtmHostKey, host);
    settings->get().sync();
    for (ProfileInfoBase* profile : profilesModel->getProfiles())
        profile->setHost(host);
}

void ProfileController::useTypedCredentials(ProfileInfo& profile, const QString& login, const QString& password)
{
    // In memory only: typed credentials are never saved from here.
    profile.login = login;
    profile.password = password;
    typedProfile = &profile;
}

void ProfileController::onSessionFailed()
{
    // A typed password is asked for again at the next attempt.
    if (typedProfile)
        typedProfile->password = QString();
}

// Only success clears the password here; an Unauthorized state leaves it as it is.
void ProfileController::onSessionSettled(States state)
{
    if (state == States::Authorized && typedProfile && !typedProfile->keepPassword)
        typedProfile->password = QString();
}

ProfileController::Removal ProfileController::removeProfile(int row, States sessionState)
{
    if (row < 0 || row >= profilesModel->rowCount())
        return Removal::NoSuchProfile;
    // The service client keeps the profile of a running session and authorizes with it again
    // when the service asks for a repeated attempt, so no profile goes while a session is active.
    if (sessionActive(sessionState))
        return Removal::SessionActive;
    // Ownership leaves the model here. The two choices are cleared before the profile is destroyed
    // so that neither is left dangling, and the list saved below no longer holds it.
    std::unique_ptr<ProfileInfoBase> profile(profilesModel->takeAt(row));
    if (profile.get() == autoConnect)
        autoConnect = nullptr;
    if (profile.get() == autoSelect)
        autoSelect = nullptr;
    profile.reset();
    settings->saveProfiles(allProfiles());
    return Removal::Removed;
}

ProfileInfoBase* ProfileController::beginNewProfile()
{
    // One new profile at a time: its open editor holds it.
    if (newProfile) {
        qCWarning(kavroApp) << "a new profile is already being edited";
        return nullptr;
    }
    newProfile = std::make_unique<ProfileInfo>(settings->get().value(DefaultUtmHostKey).toString());
    return newProfile.get();
}

// A pending new profile moves from the controller to the model before the list is saved, otherwise
// it would be missing from the settings.
void ProfileController::completeEdit(ProfileInfoBase* profile)
{
    if (newProfile)
        profilesModel->append(newProfile.release());

    // At most one profile connects automatically.
    if (profile && profile->autoConnect && profile != autoConnect) {
        if (autoConnect)
            autoConnect->autoConnect = false;
        autoConnect = profile;
    } else if (profile && !profile->autoConnect && profile == autoConnect) {
        autoConnect = nullptr;
    }

    // All rows are refreshed, since the edit may have changed another profile's auto-connect flag
    // as well.
    const int rows = profilesModel->rowCount();
    if (rows > 0)
        emit profilesModel->dataChanged(profilesModel->index(0), profilesModel->index(rows - 1));
    settings->saveProfiles(allProfiles());
}

// Destroys an unsaved new profile; after editing an existing one there is nothing to drop.
void ProfileController::cancelEdit()
{
    newProfile.reset();
}
