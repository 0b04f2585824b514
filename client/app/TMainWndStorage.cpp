// The main window's start-up steps for its stored profiles and the key of saved passwords.
#include "TMainWnd.h"

#include "InstallationKeyStore.h"
#include "ProfileStorage.h"

void TMainWnd::onFirstLaunching()
{
    keyStore = std::make_unique<InstallationKeyStore>();
    profileStorage = std::make_unique<ProfileStorage>(*settings, *keyStore);
    profileStorage->onFirstLaunching();
}

void TMainWnd::getProfilesFromSettings()
{
    profileStorage->getProfilesFromSettings(*profilesModel, *hiddenProfilesModel, jsonProfileCredentials,
                                            autoConnectProfile);
}

ProfileInfoBase* TMainWnd::importLegacyProfileFormat()
{
    return profileStorage->importLegacyProfileFormat();
}

void TMainWnd::checkAutoconnect()
{
    autoConnectProfile = ProfileStorage::checkAutoconnect(*profilesModel);
}
