#pragma once

#include "AppSettings.h"
#include "CustomConfig.h"
#include "JsonProfileCredentials.h"
#include "ProfileInfo.h"
#include "ProfilesListModel.h"
#include "States.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <memory>
#include <vector>

class InstallationKeyStore;
class ProfileStorage;

// The client's connection profiles: the shown and hidden models, their storage with the key for
// saved passwords, the credentials remembered for the administrator's profiles, the
// administrator's options, the auto-connect and auto-select choices, the profile being created,
// and the rule that a password typed for one attempt is forgotten afterwards.
class ProfileController : public QObject {
    Q_OBJECT
public:
    explicit ProfileController(QSharedPointer<AppSettings> settings, QObject* parent = nullptr);
    ~ProfileController() override;

    // Sets up the key for saved passwords, then loads the stored profiles; `loaded` follows,
    // from the event loop, once the credential store has answered or given up. Without a key,
    // a later unlock of the store brings it, and the saved passwords are read then.
    void load();
    bool isLoaded() const { return loaded_; }

    // What the credential store means for saved passwords.
    enum class CredentialStore {
        Asking,      // not answered yet
        Prompting,   // waits for the user at the store's unlock prompt
        Ready,       // the key for saved passwords is there
        Locked,      // the store stayed locked: saved passwords cannot be read
        Unavailable, // the store is missing or does not answer
    };
    CredentialStore credentialStore() const { return storeState; }

    // The model the pages show, and everything that is saved (shown, then hidden).
    QSharedPointer<ProfilesListModel> shownModel() const { return profilesModel; }
    QList<ProfileInfoBase*> allProfiles() const;
    ProfileInfoBase* autoConnectProfile() const { return autoConnect; }
    ProfileInfoBase* autoSelectProfile() const { return autoSelect; }
    // The administrator's options for the client, null until a configuration brought them.
    const CustomConfig::GuiClientConfig* guiOptions() const { return guiClientConfig.get(); }

    // Takes the administrator's configuration: its options and its profiles.
    void applyConfiguration(const CustomConfig::Config& config);
    // The client's first start with nothing to connect and leave to create one.
    bool wantsFirstProfile() const;
    void setDefaultUtmHost(const QString& host);

    // Credentials typed for one attempt, in memory only.
    void useTypedCredentials(ProfileInfo& profile, const QString& login, const QString& password);
    // A new attempt starts without typed credentials.
    void forgetTypedCredentialsMark() { typedProfile = nullptr; }
    bool credentialsTyped() const { return typedProfile != nullptr; }
    // What became of the attempt: a typed password is asked for again after a failure, and after
    // success unless the profile keeps its password.
    void onSessionFailed();
    void onSessionSettled(States state);

    enum class Removal { Removed, NoSuchProfile, SessionActive };
    Removal removeProfile(int row, States sessionState);

    // A new profile for the editor, or null while another one is being created.
    ProfileInfoBase* beginNewProfile();
    ProfileInfoBase* pendingNewProfile() const { return newProfile.get(); }
    // The editor saved `profile` (the new one or an existing one); everything is saved.
    void completeEdit(ProfileInfoBase* profile);
    void cancelEdit();

signals:
    void loaded();
    void credentialStoreChanged();

private:
    void setGuiOptions(const CustomConfig::GuiClientConfig& options);
    void setStoreState(CredentialStore state);
    CredentialStore missingKeyState() const;
    // The store was found unlocked after it had given no key.
    void onStoreUnlocked();

    QSharedPointer<AppSettings> settings;
    QSharedPointer<ProfilesListModel> profilesModel;
    QSharedPointer<ProfilesListModel> hiddenProfilesModel;
    std::unique_ptr<InstallationKeyStore> keyStore;
    std::unique_ptr<ProfileStorage> storage;
    QHash<QString, JsonProfileCredentials> jsonProfileCredentials;
    std::unique_ptr<CustomConfig::GuiClientConfig> guiClientConfig;
    ProfileInfoBase* autoConnect = nullptr;
    ProfileInfoBase* autoSelect = nullptr;
    std::unique_ptr<ProfileInfoBase> newProfile;
    // Profiles taken out of the shown list by the administrator's options: an open editor or
    // the page may still point at them, so they live as long as the controller.
    std::vector<std::unique_ptr<ProfileInfoBase>> removedProfiles;
    // The profile whose credentials were typed for the running attempt.
    QPointer<ProfileInfo> typedProfile;
    bool loaded_ = false;
    CredentialStore storeState = CredentialStore::Asking;
    // Watches for the store's unlock while there is no key; deleted once the key is there.
    QPointer<QObject> unlockWatch;
    bool keyRetrying = false;
};
