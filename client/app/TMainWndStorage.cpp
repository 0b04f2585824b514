// The main window's start-up steps for its stored profiles and the key of saved passwords.
#include "TMainWnd.h"

#include "InstallationKeyStore.h"
#include "ProfileStorage.h"

#include "ui_TMainWnd.h"

void TMainWnd::onFirstLaunching()
{
    keyStore = std::make_unique<InstallationKeyStore>();
    profileStorage = std::make_unique<ProfileStorage>(*settings, *keyStore);
    // The credential store may keep the user at an unlock prompt or never answer: the window and
    // the tray work meanwhile, and the profiles (whose saved passwords need the key) come once it
    // has answered. Until then the pages take no command that would save the profile list.
    ui->pages->setEnabled(false);
    profileStorage->setUpKey(this, [this](bool) { onKeyStoreAnswered(); });
}

void TMainWnd::onKeyStoreAnswered()
{
    getProfilesFromSettings();
    profilesLoaded = true;
    ui->pages->setEnabled(true);
    // The service's configuration of that connection is still the last one it sent.
    if (firstConnectDeferred && authorization && authorization->lastConfig()) {
        firstConnectDeferred = false;
        processFirstConnect(*authorization->lastConfig());
    }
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
