#pragma once

#include "AgentBuild.h"
#include "AgentTray.h"
#include "AppSettings.h"
#include "Authorization.h"
#include "CommandType.h"
#include "ConnectionStatus.h"
#include "CustomConfig.h"
#include "PipeServer.h"
#include "ProfileController.h"
#include "States.h"

#include <QFont>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(kavroApp)

class Ui_TMainWnd;
class ProfileAuthorization;
class ProfileInfoBase;
class ProfilesControl;
class TwoFactorInput;

// The client's main window: the form, its pages, the second-factor panel and the tray. It shows
// what the service client, the connection status and the profile controller tell it, and passes
// the user's commands on to them.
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

    void setDefaultUtmHost(const QString& host);
    void startEditor(ProfileInfoBase* profile);
    void showPageAfterEditor();
    void showInvalidIndexMessage(int index, CommandType command);

    // The objects the window shows.
    Authorization* serviceClient() const { return authorization.get(); }
    const ConnectionStatus& connectionStatus() const { return status; }
    ProfileController& profileController() { return profiles; }
    ProfileAuthorization* authorizationPage() const { return profileAuthorization.get(); }
    ProfilesControl* settingsPage() const { return profilesControl.get(); }
    TwoFactorInput* secondFactorPanel() const { return twoFactorInput.get(); }
    // Closed by the user (or never shown): the window stays away until something needs it.
    bool isWindowHidden() const { return windowHidden; }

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
    void onMessageFromPipeServer(const QJsonObject& jObj);

protected:
    void closeEvent(QCloseEvent* event) override;
    // The second-factor panel follows the window it lies over.
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connectStatus();
    void closeSendingEditor();
    // Sizes the window for its font, the form's size being the least.
    void fitToFont();
    // Raises the window's minimum height to what its contents need now; it never shrinks.
    void growToContents();
    // The stored profiles are loaded: the pages take commands, a waiting first connection is handled.
    void onProfilesLoaded();
    // The authorization page says why saved passwords are asked for or why it waits.
    void showCredentialStoreState();
    void showHostLine(bool visible, const QString& host);

    std::unique_ptr<Ui_TMainWnd> ui;
    QSharedPointer<AppSettings> settings;
    ConnectionStatus status;
    ProfileController profiles;
    std::unique_ptr<Authorization> authorization;
    AgentTray tray;
    std::unique_ptr<ProfileAuthorization> profileAuthorization;
    std::unique_ptr<ProfilesControl> profilesControl;
    std::unique_ptr<TwoFactorInput> twoFactorInput;
    std::unique_ptr<PipeServer> pipeServer;
    QFont applicationFont;
    bool windowHidden = true;
    bool showOnStart = false;
    // The editor of the first profile is open; closing it shows the authorization page.
    bool firstProfileCreation = false;
    // A first connection came before the profiles; it is handled once they are loaded.
    bool firstConnectDeferred = false;
};
