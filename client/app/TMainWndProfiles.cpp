// The main window's profile commands and the administrator's JSON configuration.
#include "TMainWnd.h"

#include "EnterCredentials.h"
#include "GssapiSSOAuthorization.h"
#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileInfo.h"
#include "ProfilesControl.h"
#include "SSOProfileInfo.h"
#include "ui_TMainWnd.h"

#include <QDialog>

namespace {

const QString DefaultUtmHostKey = QStringLiteral("defaultUtmHost");

// Logged under the settings page's category, as the configuration's profiles are its rows.
const QLoggingCategory& profilesControlLog()
{
    static const QLoggingCategory category("kavroProfilesControl");
    return category;
}

bool sessionActive(States state)
{
    return state == States::Authorized || state == States::Processing || state == States::Required2FA;
}

} // namespace

void TMainWnd::processFirstConnect(const CustomConfig::Config& config)
{
    qCDebug(kavroApp) << "processFirstConnect";
    if (!profilesLoaded) {
        // The configuration's profiles join the stored ones, which come with the key.
        firstConnectDeferred = true;
        if (showOnStart)
            showWindow();
        return;
    }
    // The service sends {"default_config": true} when it holds no configuration.
    if (!config.defaultConfig)
        setJsonConfig(config);

    if (guiClientConfig && !guiClientConfig->denyCreateProfiles && profilesModel->rowCount() == 0) {
        qCDebug(kavroApp) << "creating first user profile";
        firstProfileCreation = true;
        onCreateNewProfile();
        showWindow();
        return;
    }

    if (autoConnectProfile) {
        const int row = profilesModel->getProfiles().indexOf(autoConnectProfile);
        if (row >= 0) {
            qCDebug(kavroApp) << "profile found for auto connect";
            profileAuthorization->selectProfile(row);
            authorization->startAuthorization(autoConnectProfile);
        } else {
            qCWarning(kavroApp) << "profile not found for auto connect";
        }
    } else if (autoSelectProfile) {
        const int row = profilesModel->getProfiles().indexOf(autoSelectProfile);
        if (row >= 0) {
            qCDebug(kavroApp) << "profile found for auto select";
            profileAuthorization->selectProfile(row);
        }
    }
    if (showOnStart)
        showWindow();
}

void TMainWnd::setJsonConfig(const CustomConfig::Config& config)
{
    qCDebug(kavroApp) << "setJsonConfig";
    QString ssoLogin;
    QString ssoDomain;
    bool ssoAvailable = false;
    {
        GssapiSSOAuthorization identity;
        ssoAvailable = identity.getActiveSSOProfile(ssoLogin, ssoDomain);
    }

    if (const auto options = config.guiClientConfig())
        onGuiClientConfigReceived(*options);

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
            profile = new SSOProfileInfo(entry, ssoLogin, ssoDomain);
        } else {
            continue;
        }

        if (entry.options->autoselect) {
            if (entry.options->autoconnect)
                autoConnectProfile = profile;
            else
                autoSelectProfile = profile;
        }
        profile->source = CustomConfig::ProfileSource::Json;
        profilesModel->append(profile);
    }
}

void TMainWnd::onGuiClientConfigReceived(const CustomConfig::GuiClientConfig& config)
{
    qCDebug(kavroApp) << "onGuiClientConfigReceived";
    guiClientConfig = std::make_unique<CustomConfig::GuiClientConfig>(config);
    profilesControl->applyGuiOptions(*guiClientConfig);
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
    autoConnectProfile = nullptr;
}

void TMainWnd::setDefaultUtmHost(const QString& host)
{
    qCDebug(kavroApp) << "setDefaultUtmHost" << host;
    settings->get().setValue(DefaultUtmHostKey, host);
    settings->get().sync();
    for (ProfileInfoBase* profile : profilesModel->getProfiles())
        profile->setHost(host);
}

void TMainWnd::onStartAuthorization(int profileIndex)
{
    qCDebug(kavroApp) << "onStartAuthorization" << profileIndex;
    credentialsEntered = false;
    if (profileIndex < 0 || profileIndex >= profilesModel->rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::StartAuthorization);
        return;
    }
    ProfileInfoBase* profile = profilesModel->at(profileIndex);
    if (!profile)
        return;

    if (auto* passwordProfile = dynamic_cast<ProfileInfo*>(profile); passwordProfile && !passwordProfile->isValid()) {
        EnterCredentials dialog(passwordProfile);
        if (dialog.exec() != QDialog::Accepted)
            return;
        // In memory only: typed credentials are never saved from here.
        passwordProfile->login = dialog.login();
        passwordProfile->password = dialog.password();
        credentialsEntered = true;
    }
    authorization->startAuthorization(profile);
}

void TMainWnd::onCreateNewProfile()
{
    qCDebug(kavroApp) << "onCreateNewProfile";
    // One new profile at a time: its open editor holds it.
    if (newProfile) {
        qCWarning(kavroApp) << "a new profile is already being edited";
        return;
    }
    newProfile = std::make_unique<ProfileInfo>(settings->get().value(DefaultUtmHostKey).toString());
    startEditor(newProfile.get());
}

void TMainWnd::onLaunchEditor(int profileIndex)
{
    qCDebug(kavroApp) << "onLaunchEditor" << profileIndex;
    if (ProfileInfoBase* profile = profilesModel->at(profileIndex))
        startEditor(profile);
    else
        showInvalidIndexMessage(profileIndex, CommandType::EditProfile);
}

void TMainWnd::onDeleteProfile(int profileIndex)
{
    qCDebug(kavroApp) << "onDeleteProfile" << profileIndex;
    if (profileIndex < 0 || profileIndex >= profilesModel->rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::DeleteProfile);
        return;
    }
    // The service client keeps the profile of a running session and authorizes with it again
    // when the service asks for a repeated attempt, so no profile goes while a session is active.
    if (authorization && sessionActive(authorization->currentState())) {
        const QString text = tr("Failed to delete profile: '%1'").arg(tr("authorization is in progress"));
        qCWarning(kavroApp) << text;
        tray.showTray(QSystemTrayIcon::Warning, text);
        return;
    }
    std::unique_ptr<ProfileInfoBase> profile(profilesModel->takeAt(profileIndex));
    if (profile.get() == autoConnectProfile)
        autoConnectProfile = nullptr;
    if (profile.get() == autoSelectProfile)
        autoSelectProfile = nullptr;
    profile.reset();
    settings->saveProfiles(allProfiles());
}

void TMainWnd::startEditor(ProfileInfoBase* profile)
{
    auto* editor = new ProfileEditor(profile, this);
    if (guiClientConfig)
        editor->applyGuiOptions(*guiClientConfig);
    connect(editor, &ProfileEditor::completed, this, &TMainWnd::onEditorCompleted);
    connect(editor, &ProfileEditor::canceled, this, &TMainWnd::onEditorCanceled);
    editor->startEditing();
    // Sized by the window (fitToFont), not by the form's fixed size.
    editor->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    ui->pages->addWidget(editor);
    ui->pages->setCurrentWidget(editor);
}

void TMainWnd::onEditorCompleted(ProfileInfoBase* profile)
{
    qCDebug(kavroApp) << "onEditorCompleted";
    closeSendingEditor();
    if (newProfile)
        profilesModel->append(newProfile.release());

    if (profile && profile->autoConnect && profile != autoConnectProfile) {
        if (autoConnectProfile)
            autoConnectProfile->autoConnect = false;
        autoConnectProfile = profile;
    } else if (profile && !profile->autoConnect && profile == autoConnectProfile) {
        autoConnectProfile = nullptr;
    }

    const int rows = profilesModel->rowCount();
    if (rows > 0)
        emit profilesModel->dataChanged(profilesModel->index(0), profilesModel->index(rows - 1));
    settings->saveProfiles(allProfiles());
    showPageAfterEditor();
}

void TMainWnd::onEditorCanceled()
{
    qCDebug(kavroApp) << "onEditorCanceled";
    closeSendingEditor();
    newProfile.reset();
    showPageAfterEditor();
}

void TMainWnd::showPageAfterEditor()
{
    if (firstProfileCreation) {
        firstProfileCreation = false;
        ui->pages->setCurrentWidget(profileAuthorization.get());
    } else {
        ui->pages->setCurrentWidget(profilesControl.get());
    }
}

void TMainWnd::showInvalidIndexMessage(int index, CommandType command)
{
    const QString reason =
        index == -1 ? tr("profile is not selected") : tr("incorrect profile index = '%1'").arg(index);
    QString text;
    switch (command) {
    case CommandType::StartAuthorization:
        text = tr("Failed to start authorization: '%1'").arg(reason);
        break;
    case CommandType::DeleteProfile:
        text = tr("Failed to delete profile: '%1'").arg(reason);
        break;
    case CommandType::EditProfile:
        text = tr("Failed to edit profile: '%1'").arg(reason);
        break;
    }
    qCDebug(kavroApp) << text;
    tray.showTray(QSystemTrayIcon::Warning, text);
}

QList<ProfileInfoBase*> TMainWnd::allProfiles() const
{
    return profilesModel->getProfiles() + hiddenProfilesModel->getProfiles();
}

void TMainWnd::closeSendingEditor()
{
    if (auto* editor = qobject_cast<ProfileEditor*>(sender())) {
        ui->pages->removeWidget(editor);
        editor->deleteLater();
    }
}
