#pragma once

#include "ElidedLabel.h"
#include "ProfileInfoBase.h"
#include "ProfilesListModel.h"
#include "States.h"
#include "WireguardsStatsLayout.h"

#include <QJsonObject>
#include <QPointer>
#include <QSharedPointer>
#include <QWidget>
#include <memory>

namespace Ui {
class ProfileAuthorization;
}

// The "Authorization" page: the profile chooser, the authorize/cancel/unauthorize button, the
// user-session and Device VPN status lines and, with "show-wg-stats", the tunnel statistics.
// It also prints the answers of the administrator runs and ends the client after them.
class ProfileAuthorization : public QWidget {
    Q_OBJECT

public:
    explicit ProfileAuthorization(QSharedPointer<ProfilesListModel> model, QWidget *parent = nullptr);
    ~ProfileAuthorization() override;

    // Why saved passwords may be asked for: the page says so while the store keeps the user at
    // its unlock prompt, and when the chosen profile's saved password cannot be read.
    enum class CredentialStoreState { Ready, Prompting, Locked, Unavailable };
    void setCredentialStoreState(CredentialStoreState state);

    // The chooser then reports the change as usual.
    void selectProfile(int index);
    ProfileInfoBase *currentProfile() const;
    void insertWgStatisticTable();
    void updateWireguardStatistic(const QJsonObject &stats);

signals:
    // -1 when nothing is chosen.
    void startAuthorization(int profileIndex);
    void cancelAuthorization();
    void showSettings();

public slots:
    void onAuthUpdateState(States state, const QString &message);
    void onMessageForUi(const QJsonObject &jObj);
    void onAuthControl();
    void onCurrentIndexChanged(int index);

private:
    void setControls(bool active, bool chooserEnabled, bool settingsEnabled, bool buttonEnabled,
                     const QString &buttonText);
    void setDeviceVpnLineVisible(bool visible);
    void updateDeviceVpnState(const QJsonObject &jObj);
    void handleClientCommand(const QJsonObject &jObj);
    void updateCredentialStoreNote();

    std::unique_ptr<Ui::ProfileAuthorization> ui;
    QSharedPointer<ProfilesListModel> profilesModel;
    std::unique_ptr<WireguardsStatsLayout> wgStatsLayout;
    ElidedLabel authStatusText;
    ElidedLabel deviceVpnStatusText;
    bool authActive = false;
    CredentialStoreState credentialStore = CredentialStoreState::Ready;
    // Only watched: the model owns the profile.
    QPointer<ProfileInfoBase> selectedProfile;
};
