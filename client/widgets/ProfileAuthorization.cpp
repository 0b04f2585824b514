/*
 * Turns state reports and numbered service messages into what one page shows, and clicks on the
 * page into signals. The choice in the combo box becomes selectedProfile, on which the button and
 * the credential note depend. Authorization states arrive in onAuthUpdateState, which sets
 * authActive for the states it handles, and the next click reads that flag to start or cancel.
 * Service messages go through onMessageForUi, which updates the page or logs an answer and ends
 * the event loop with code 0.
 */
#include "ProfileAuthorization.h"
#include "IconButton.h"

#include "ChannelMessages.h"
#include "PageKeys.h"
#include "ui_ProfileAuthorization.h"

#include "ClientArgs.h"
#include "ProfileInfo.h"
#include "StatusIcon.h"
#include "WireguardStatsJson.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(kavroProfileAuthorization, "kavroProfileAuthorization", QtDebugMsg)

namespace {
// Two lines of the form's font; a larger font gets its two lines.
constexpr int StatusLineMaxHeight = 40;
constexpr int StatusLineMaxLines = 2;

// Caps the label at the larger of 40 pixels and two lines of its own font: a line spacing of 17
// gives 34, so 40 stands, while 24 gives 48.
void setUpStatusLine(ElidedLabel &line)
{
    line.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    line.setMaximumHeight(std::max(StatusLineMaxHeight, StatusLineMaxLines * QFontMetrics(line.font()).lineSpacing()));
}
} // namespace

ProfileAuthorization::ProfileAuthorization(QSharedPointer<ProfilesListModel> model, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::ProfileAuthorization>())
    , profilesModel(std::move(model))
    , authStatusText(QString())
    , deviceVpnStatusText(QString())
{
    ui->setupUi(this);
    ui->profilesComBox->setModel(profilesModel.data());

    setUpStatusLine(authStatusText);
    setUpStatusLine(deviceVpnStatusText);
    // The layouts make the two labels children of the form, yet they stay value members: they are
    // destroyed before the QWidget base deletes its children, and so leave the child list in time.
    ui->authStatusLayout->addWidget(&authStatusText);
    ui->deviceVpnStatusLayout->addWidget(&deviceVpnStatusText);

    connect(ui->authControlBtn, &QPushButton::clicked, this, &ProfileAuthorization::onAuthControl);
    new PageKeys(this, ui->authControlBtn);
    icon_button::decorate(ui->showSettingsBtn, QStringLiteral(":/images/cog.svg"), tr("Settings"));
    connect(ui->showSettingsBtn, &QPushButton::clicked, this, &ProfileAuthorization::showSettings);
    connect(ui->profilesComBox, &QComboBox::currentIndexChanged, this,
            &ProfileAuthorization::onCurrentIndexChanged);

    insertWgStatisticTable();
}

ProfileAuthorization::~ProfileAuthorization() = default;

void ProfileAuthorization::selectProfile(int index)
{
    ui->profilesComBox->setCurrentIndex(index);
}

ProfileInfoBase *ProfileAuthorization::currentProfile() const
{
    return selectedProfile.data();
}

// A repeated call changes nothing, as an existing table ends it early. Without the option
// wgStatsLayout stays null, and the other methods test for that before they use it.
void ProfileAuthorization::insertWgStatisticTable()
{
    if (!ClientArgs::isShowWgStats() || wgStatsLayout)
        return;
    wgStatsLayout = std::make_unique<WireguardsStatsLayout>();
    wgStatsLayout->addToLayout(ui->verticalLayout);
}

void ProfileAuthorization::updateWireguardStatistic(const QJsonObject &stats)
{
    if (!wgStatsLayout)
        return;
    WireguardStats values{};
    if (!wireguard::jsonObjectToStats(stats, values))
        return;

    WireguardStatisticModel *model = wgStatsLayout->model();
    // Before the first handshake the engine reports a negative age: no time to show yet.
    const qint64 sinceHandshake = qint64(values.time_since_last_handshake);
    // The row takes a moment, not an age: with the clock at 1700000000 and an age of 30 it gets
    // 1699999970, and 0 stands for no handshake.
    model->getRow(WireguardStatisticModel::HandshakeRow)
        ->setStatValue(sinceHandshake < 0 ? qint64(0) : QDateTime::currentSecsSinceEpoch() - sinceHandshake);
    model->getRow(WireguardStatisticModel::DroppedRow)->setStatValue(values.estimated_loss);
    model->getRow(WireguardStatisticModel::ReceivedRow)->setStatValue(quint64(values.rx_bytes));
    model->getRow(WireguardStatisticModel::SentRow)->setStatValue(quint64(values.tx_bytes));
}

void ProfileAuthorization::onCurrentIndexChanged(int index)
{
    qCDebug(kavroProfileAuthorization) << "onCurrentIndexChanged =" << index;
    selectedProfile = profilesModel->at(index);
    ui->authControlBtn->setEnabled(!selectedProfile.isNull());
    updateCredentialStoreNote();
}

void ProfileAuthorization::setCredentialStoreState(CredentialStoreState state)
{
    credentialStore = state;
    updateCredentialStoreNote();
}

// Builds the note from the store's state and the chosen profile, so it is run after either changes
// and after each authorization state. Waiting for the unlock is told for any profile; the locked
// and unavailable texts need a ProfileInfo whose password could not be read. The cast yields null
// for no profile or another type, which leaves those two cases silent.
void ProfileAuthorization::updateCredentialStoreNote()
{
    const auto *passwordProfile = dynamic_cast<const ProfileInfo *>(selectedProfile.data());
    const bool savedPasswordUnread = passwordProfile && passwordProfile->hasUnreadablePassword();
    QString note;
    switch (credentialStore) {
    case CredentialStoreState::Ready:
        break;
    case CredentialStoreState::Prompting:
        note = tr("Waiting for the credential store to be unlocked...");
        break;
    case CredentialStoreState::Locked:
        if (savedPasswordUnread)
            note = tr("The credential store is locked: the saved password cannot be read, so it is asked for.");
        break;
    case CredentialStoreState::Unavailable:
        if (savedPasswordUnread)
            note = tr("The credential store is unavailable: the saved password cannot be read, so it is asked for.");
        break;
    }
    ui->credentialStoreNote->setText(note);
    ui->credentialStoreNote->setVisible(!note.isEmpty());
}

void ProfileAuthorization::onAuthControl()
{
    if (authActive)
        emit cancelAuthorization();
    else
        emit startAuthorization(ui->profilesComBox->currentIndex());
}

// Sets the flag and the button's text in one place so they do not drift apart: with a stale flag,
// a click on "Cancel" would start another attempt.
void ProfileAuthorization::setControls(bool active, bool chooserEnabled, bool settingsEnabled, bool buttonEnabled,
                                       const QString &buttonText)
{
    authActive = active;
    ui->profilesComBox->setEnabled(chooserEnabled);
    ui->showSettingsBtn->setEnabled(settingsEnabled);
    ui->authControlBtn->setEnabled(buttonEnabled);
    ui->authControlBtn->setText(buttonText);
}

void ProfileAuthorization::onAuthUpdateState(States state, const QString &message)
{
    qCDebug(kavroProfileAuthorization) << "onAuthUpdateState" << state << message;
    authStatusText.setText(message);
    // Hidden for each state first and shown again only for Authorized, so figures of an ended
    // session do not linger under another state.
    if (wgStatsLayout)
        wgStatsLayout->hide();

    switch (state) {
    case States::Authorized:
        setControls(true, false, false, true, tr("Unauthorize"));
        if (wgStatsLayout)
            wgStatsLayout->show();
        break;
    case States::Processing:
    case States::Required2FA:
        setControls(true, false, false, true, tr("Cancel"));
        break;
    case States::NotConnected:
    case States::Connecting:
    case States::Connected:
        setControls(false, true, false, false, tr("Authorize"));
        break;
    // Back at rest, the button is usable only with a chosen profile. For example Processing, then
    // Error: authActive goes from true to false, the text from "Cancel" to "Authorize", and the
    // chooser and settings open again.
    case States::Unauthorized:
    case States::Error:
        setControls(false, true, true, !selectedProfile.isNull(), tr("Authorize"));
        break;
    // Any other state leaves the controls and authActive as the last handled state set them.
    default:
        break;
    }

    const QPixmap icon = StatusIcon::getAuthorizationIcon(state, devicePixelRatioF());
    if (!icon.isNull())
        ui->authStatusIcon->setPixmap(icon);
    // A password typed for the attempt, or dropped after it, changes what the note says.
    updateCredentialStoreNote();
}

void ProfileAuthorization::setDeviceVpnLineVisible(bool visible)
{
    ui->deviceVpnStatusIcon->setVisible(visible);
    deviceVpnStatusText.setVisible(visible);
}

// Shows the text before checking the number, so a report without a usable state still changes the
// message and keeps the old icon. A missing or non-integer state reads as -1; that and anything
// above 255, such as 256, never reaches the enum cast.
void ProfileAuthorization::updateDeviceVpnState(const QJsonObject &jObj)
{
    const int state = jObj.value(clientchannel::key::State).toInt(-1);
    const QString message = jObj.value(clientchannel::key::Message).toString();
    qCDebug(kavroProfileAuthorization) << "Device Vpn update state" << state << message;
    deviceVpnStatusText.setText(message);
    if (state < 0 || state > 255)
        return;
    const QPixmap icon = StatusIcon::getDeviceVpnIcon(static_cast<DeviceVpnStates>(state), devicePixelRatioF());
    if (!icon.isNull())
        ui->deviceVpnStatusIcon->setPixmap(icon);
}

// Decides by the command array: a non-empty one is refused with a log entry, while an empty or
// missing one, or a value that is no array, ends the client.
void ProfileAuthorization::handleClientCommand(const QJsonObject &jObj)
{
    if (!jObj.value(clientchannel::key::ClientCommand).toArray().isEmpty()) {
        qCCritical(kavroProfileAuthorization) << "Restarting is not supported";
        return;
    }
    qCInfo(kavroProfileAuthorization) << "Closing GUI appliction by command from the service";
    QCoreApplication::exit(0);
}

// Sorts by the numbered event's type, with value as its payload, but some handlers get the whole
// object because they read further keys from it. An object that is not a numbered event takes the
// zero MessageType and a null value through the same switch.
void ProfileAuthorization::onMessageForUi(const QJsonObject &jObj)
{
    if (jObj.isEmpty())
        return;

    // The events carry the service's numbered messages as they travel.
    const std::optional<clientchannel::Numbered> event = clientchannel::Numbered::fromJson(jObj);
    const QJsonValue value = event ? event->value : QJsonValue();
    const QString message = jObj.value(clientchannel::key::Message).toString();
    switch (event ? event->type : MessageType{}) {
    case MessageType::WgStatistics:
        updateWireguardStatistic(value.toObject());
        break;
    case MessageType::DeviceVpnConfig:
        qCInfo(kavroProfileAuthorization)
            << "DeviceVpn config:" << QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        QCoreApplication::exit(0);
        break;
    case MessageType::ClientCommand:
        handleClientCommand(jObj);
        break;
    case MessageType::DeviceVpnEnabled:
        setDeviceVpnLineVisible(value.toBool(false));
        break;
    case MessageType::DeviceVpnState:
        updateDeviceVpnState(jObj);
        break;
    // Accepted without action, so that they do not end in the error log of the default case.
    case MessageType::AuthServer:
    case MessageType::GetJsonConfigResponse:
        break;
    case MessageType::SetJsonConfigResponse:
        qCInfo(kavroProfileAuthorization) << "Setting JSON config:" << message;
        QCoreApplication::exit(0);
        break;
    case MessageType::ResetJsonConfigResponse:
        qCInfo(kavroProfileAuthorization) << "Reseting JSON config:" << message;
        QCoreApplication::exit(0);
        break;
    case MessageType::PrintJsonConfigResponse:
        // A configuration may come as an object, printed in compact form, or as a string; toString
        // yields an empty text for other kinds.
        if (value.isObject())
            qCInfo(kavroProfileAuthorization)
                << "JSON config:" << QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        else
            qCInfo(kavroProfileAuthorization) << "JSON config:" << value.toString();
        QCoreApplication::exit(0);
        break;
    default:
        qCCritical(kavroProfileAuthorization)
            << "Undefined message type" << jObj.value(clientchannel::key::MessageType).toVariant().toString();
        break;
    }
}
