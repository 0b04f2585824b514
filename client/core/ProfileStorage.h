#pragma once

#include "AgentBuild.h"
#include "AppSettings.h"
#include "InstallationKeyStore.h"
#include "JsonProfileCredentials.h"
#include "ProfileInfo.h"
#include "ProfilesListModel.h"
#include "SSOAuthorization.h"

#include <QHash>
#include <QString>
#include <functional>

// The main window's start-up steps for its stored profiles, in the order it calls them:
// onFirstLaunching (the per-installation key, copy forward), then getProfilesFromSettings.
class ProfileStorage {
public:
    // The version group of this client.
    static constexpr const char* CurrentVersion = KAVRO_AGENT_VERSION;

    ProfileStorage(AppSettings& settings, const InstallationKeyStore& keyStore);

    // Sets up the key for saved passwords and, for an existing installation, copies the
    // profiles of an earlier version forward; `done` gets false when no key could be set up.
    // The credential store may take long to answer (an unlock prompt) or never answer: this
    // returns at once and `done` runs from the event loop, unless `context` is gone by then.
    // Called again once the profiles are loaded (the store was unlocked later), it only sets up
    // the key.
    void setUpKey(QObject* context, std::function<void(bool keyReady)> done);
    // The same, waited for on a local event loop.
    bool onFirstLaunching();
    // Fills both models and the remembered credentials, picks the one auto-connect profile
    // and writes the profile array back. `identity` answers who holds a Kerberos credential;
    // null uses a GSSAPI context of its own.
    void getProfilesFromSettings(ProfilesListModel& profilesModel, ProfilesListModel& hiddenProfilesModel,
                                 QHash<QString, JsonProfileCredentials>& jsonProfileCredentials,
                                 ProfileInfoBase*& autoConnectProfile, SSOAuthorization* identity = nullptr);
    // The single profile of an older client, or null.
    ProfileInfo* importLegacyProfileFormat();
    // The first profile that connects automatically; later ones lose the flag.
    static ProfileInfoBase* checkAutoconnect(const ProfilesListModel& profilesModel);

    bool hasKey() const { return keyReady; }
    // Why the store gave no key, when it did not.
    InstallationKeyStore::Failure keyFailure() const { return failure; }

private:
    void makeNewKey(QObject* context, const std::function<void(bool)>& done);
    void copyForward();

    AppSettings& settings;
    const InstallationKeyStore& keyStore;
    bool keyReady = false;
    InstallationKeyStore::Failure failure = InstallationKeyStore::Failure::None;
    // The models hold the stored profiles: copying older ones forward now would go unseen and
    // be overwritten by the next save.
    bool profilesLoaded = false;
};
