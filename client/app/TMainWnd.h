#pragma once

#include "AgentBuild.h"
#include "AgentTray.h"
#include "AppSettings.h"
#include "Authorization.h"
#include "CommandType.h"
#include "CustomConfig.h"
#include "JsonProfileCredentials.h"
#include "PipeServer.h"
#include "ProfilesListModel.h"
#include "States.h"

#include <QFont>
#include <QHash>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(kavroApp)

class Ui_TMainWnd;
class InstallationKeyStore;
class ProfileStorage;
class ProfileAuthorization;
class ProfileInfoBase;
class ProfilesControl;
class TwoFactorInput;

// The client's main window: owns the tray, the pages and the service client, and reacts to
// the user-session state, the service's control messages and the host status events.
class TMainWnd : public QMainWindow {
    Q_OBJECT
public:
    // The client's version, which also names its settings group.
    static constexpr const char* ClientVersion = KAVRO_AGENT_VERSION;
    // The name of the client's desktop entry and icon.
    static constexpr const char* DesktopFileName = "kavro-client";

    explicit TMainWnd(QWidget* parent = nullptr);
    ~TMainWnd() override;

    void createAuthorization();
    static void checkColorScheme();
    void initApplicationFont();
    void initLabel();
    void initHostStatus();
    QFont getApplicationFont() const;
    void showWindow();
    void show2FAPage(const QString& message);
    void close2FAPage();
    void updateHostStatusVisibility();

    void onFirstLaunching();
    void getProfilesFromSettings();
    ProfileInfoBase* importLegacyProfileFormat();
    void checkAutoconnect();

    void setJsonConfig(const CustomConfig::Config& config);
    void setDefaultUtmHost(const QString& host);
    void startEditor(ProfileInfoBase* profile);
    void showPageAfterEditor();
    void showInvalidIndexMessage(int index, CommandType command);

public slots:
    void showTray(QSystemTrayIcon::MessageIcon iconType, const QString& message);
    void onShowRequest();
    void onChangeVisibility();
    void onQuitApplication();
    void processFirstConnect(const CustomConfig::Config& config);
    void onAuthUpdateState(States state, const QString& message);
    void onAuthControlMsg(const QString& subject, const QString& value, const QJsonObject& payload = QJsonObject());
    void onStartAuthorization(int profileIndex);
    void onCancelAuthorization();
    void onShowSettings();
    void onShowProfileAuthorization();
    void onCreateNewProfile();
    void onLaunchEditor(int profileIndex);
    void onDeleteProfile(int profileIndex);
    void onEditorCompleted(ProfileInfoBase* profile);
    void onEditorCanceled();
    void onConfirm2FACredits(const QString& code);
    void onCancel2FACode();
    void onHostChanged(const QString& host);
    void onHostCopy();
    void onMessageForUi(const QJsonObject& jObj);
    void onMessageFromPipeServer(const QJsonObject& jObj);
    void onGuiClientConfigReceived(const CustomConfig::GuiClientConfig& config);

protected:
    void closeEvent(QCloseEvent* event) override;
    // The second-factor panel follows the window it lies over.
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TestMainWindow;
    friend class TestMainWindowProfiles;
    friend class TestSilentKeyStore;

    // The shown profiles followed by the hidden ones: everything that is saved.
    QList<ProfileInfoBase*> allProfiles() const;
    void closeSendingEditor();
    // Sizes the window for its font, the form's size being the least.
    void fitToFont();
    // Raises the window's minimum height to what its contents need now; it never shrinks.
    void growToContents();
    // The key for saved passwords is settled: the stored profiles are loaded.
    void onKeyStoreAnswered();

    std::unique_ptr<Ui_TMainWnd> ui;
    QSharedPointer<AppSettings> settings;
    QPointer<Authorization> authorization;
    AgentTray tray;
    bool windowHidden = true;
    std::unique_ptr<ProfileInfoBase> newProfile;
    ProfileInfoBase* autoConnectProfile = nullptr;
    ProfileInfoBase* autoSelectProfile = nullptr;
    QSharedPointer<ProfilesListModel> profilesModel;
    QSharedPointer<ProfilesListModel> hiddenProfilesModel;
    std::unique_ptr<ProfileAuthorization> profileAuthorization;
    std::unique_ptr<ProfilesControl> profilesControl;
    std::unique_ptr<TwoFactorInput> twoFactorInput;
    std::unique_ptr<PipeServer> pipeServer;
    QFont applicationFont;
    bool showOnStart = false;
    bool firstProfileCreation = false;
    bool hostKnown = false;
    bool credentialsEntered = false;
    // Set from the first NotConnected until the service is reached again.
    bool serviceLost = false;
    DeviceVpnStates deviceVpnState = DeviceVpnStates::Unauthorized;
    States authState = States::Unauthorized;
    // A state has come from the service (authState is more than its initial value).
    bool stateSeen = false;
    std::unique_ptr<CustomConfig::GuiClientConfig> guiClientConfig;
    QHash<QString, JsonProfileCredentials> jsonProfileCredentials;
    // Profiles taken out of the shown list by the administrator's options: an open editor or
    // the page may still point at them, so they live as long as the window.
    std::vector<std::unique_ptr<ProfileInfoBase>> removedProfiles;
    // The start-up steps of the stored profiles share what the first one learnt about the key.
    std::unique_ptr<InstallationKeyStore> keyStore;
    std::unique_ptr<ProfileStorage> profileStorage;
    // The stored profiles are loaded (the credential store has answered or given up).
    bool profilesLoaded = false;
    // A first connection came before the profiles; it is handled once they are loaded.
    bool firstConnectDeferred = false;
};
