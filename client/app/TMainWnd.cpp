/*
 * Joins the client's parts in one window: the pages for connecting, listing and editing profiles,
 * the tray, the second-factor panel, the hand-over server and the service client. User commands go
 * from the pages and the tray to the profile controller and on to the service client. State
 * reports come back through ConnectionStatus, whose signals decide when to show the window, notify
 * the user, drop a typed password or close the panel. The service's first configuration and the
 * stored profiles arrive independently, and processFirstConnect does its work only when both are
 * there.
 */
#include "TMainWnd.h"

#include "ChannelNames.h"
#include "ClientArgs.h"
#include "DisabledText.h"
#include "EnterCredentials.h"
#include "HandOver.h"
#include "IconButton.h"
#include "OsSpecific.h"
#include "ProfileAuthorization.h"
#include "ProfileEditor.h"
#include "ProfileInfo.h"
#include "ProfilesControl.h"
#include "TwoFactorInput.h"
#include "ui_TMainWnd.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>

Q_LOGGING_CATEGORY(kavroApp, "kavroApp", QtDebugMsg)

namespace {

// The button colour of a dark system scheme.
const QColor DarkSchemeButtonColor(112, 112, 112);

} // namespace

TMainWnd::TMainWnd(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui_TMainWnd>())
    , settings(QSharedPointer<AppSettings>::create(QString::fromLatin1(ClientVersion), QSettings::UserScope))
    , profiles(settings)
    , profileAuthorization(std::make_unique<ProfileAuthorization>(profiles.shownModel()))
    , profilesControl(std::make_unique<ProfilesControl>(profiles.shownModel()))
    , twoFactorInput(std::make_unique<TwoFactorInput>())
    , pipeServer(std::make_unique<PipeServer>())
    , showOnStart(ClientArgs::isShow())
{
    qCInfo(kavroApp).noquote() << QStringLiteral("Client version: ") + QString::fromLatin1(ClientVersion);
    // QSettings then answers from the user's own file alone and does not look in system-wide or
    // organization-wide settings.
    settings->get().setFallbacksEnabled(false);

    ui->setupUi(this);
    ui->clientLogoButton->setIcon(QIcon(QStringLiteral(":/images/client_logo.svg")));
    ui->pages->addWidget(profileAuthorization.get());
    ui->pages->addWidget(profilesControl.get());

    // Docks and task bars find the desktop entry by its name (Wayland's app id, KDE) or by the
    // program's name as the window class (StartupWMClass); the icon is the entry's, else ours.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopFileName));
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(DesktopFileName),
                                                 QIcon(QStringLiteral(":/images/kavro_app.svg"))));

    // The product name is not translated.
    setWindowTitle(QStringLiteral("%1 - v%2").arg(QStringLiteral("Kavro Client"), settings->getCurrentVersion()));

    // Comes before initHostStatus, which already hands status a host: the resulting
    // hostLineChanged must find showHostLine connected.
    connectStatus();
    // The font is loaded before the label uses it, and the label and host line are filled before
    // fitToFont measures them.
    initApplicationFont();
    initLabel();
    initHostStatus();
    fitToFont();
    // Until the stored profiles are loaded (the credential store may keep the user at an unlock
    // prompt or never answer) the pages take no command that would save the profile list.
    ui->pages->setEnabled(false);
    connect(&profiles, &ProfileController::loaded, this, &TMainWnd::onProfilesLoaded);
    connect(&profiles, &ProfileController::credentialStoreChanged, this, &TMainWnd::showCredentialStoreState);
    // Started after both connections, so no report of the credential store is missed.
    profiles.load();

    connect(profileAuthorization.get(), &ProfileAuthorization::startAuthorization, this, &TMainWnd::onStartAuthorization);
    connect(profileAuthorization.get(), &ProfileAuthorization::cancelAuthorization, this, &TMainWnd::onCancelAuthorization);
    connect(profileAuthorization.get(), &ProfileAuthorization::showSettings, this, &TMainWnd::onShowSettings);
    connect(profilesControl.get(), &ProfilesControl::showProfileAuthorization, this, &TMainWnd::onShowProfileAuthorization);
    connect(profilesControl.get(), &ProfilesControl::createNewProfile, this, &TMainWnd::onCreateNewProfile);
    connect(profilesControl.get(), &ProfilesControl::launchEditor, this, &TMainWnd::onLaunchEditor);
    connect(profilesControl.get(), &ProfilesControl::deleteProfile, this, &TMainWnd::onDeleteProfile);
    connect(twoFactorInput.get(), &TwoFactorInput::confirmed, this, &TMainWnd::onConfirm2FACredits);
    connect(twoFactorInput.get(), &TwoFactorInput::canceled, this, &TMainWnd::onCancel2FACode);

    // Without the hand-over server the client still runs; later starts just cannot reach it.
    if (pipeServer->start(PipeServerName))
        connect(pipeServer.get(), &PipeServer::newMessage, this, &TMainWnd::onMessageFromPipeServer);

    // Needs the pages and the tray connections in place, since it starts the service client at its
    // end.
    createAuthorization();

    // create() gives null where this style is not installed, and the platform's style then stays.
    // The colour check follows because a new style may bring its own palette.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("macOS")))
        QApplication::setStyle(style);
    checkColorScheme();
}

TMainWnd::~TMainWnd() = default;

// The links from what ConnectionStatus decides to what the user sees. They have no order of their
// own: each signal is emitted when a state or host is passed to status.
void TMainWnd::connectStatus()
{
    connect(&status, &ConnectionStatus::sessionFailed, &profiles, &ProfileController::onSessionFailed);
    connect(&status, &ConnectionStatus::attentionNeeded, this, [this](const QString& message) {
        // windowHidden covers a window closed by the user, isVisible() one that has not been shown
        // yet.
        if (windowHidden || !isVisible())
            showWindow();
        tray.showTray(QSystemTrayIcon::Warning, message);
    });
    connect(&status, &ConnectionStatus::sessionSettled, this, [this](States state, const QString& message) {
        if (!windowHidden)
            tray.showTray(QSystemTrayIcon::Information, message);
        profiles.onSessionSettled(state);
    });
    // Checked for visibility because this signal also comes with states that had no question open.
    connect(&status, &ConnectionStatus::secondFactorOver, this, [this] {
        if (twoFactorInput->isVisible())
            close2FAPage();
    });
    connect(&status, &ConnectionStatus::hostLineChanged, this, &TMainWnd::showHostLine);
}

// Connects the tray and the service client, then starts the client. All connections are made
// before start(), so its first signals already have receivers.
void TMainWnd::createAuthorization()
{
    qCDebug(kavroApp) << "createAuthorization";
    connect(&tray, &AgentTray::changeVisibility, this, &TMainWnd::onChangeVisibility);
    connect(&tray, &AgentTray::showRequest, this, &TMainWnd::onShowRequest);
    connect(&tray, &AgentTray::unauthorize, this, &TMainWnd::onCancelAuthorization);
    connect(&tray, &AgentTray::quitApplication, this, &TMainWnd::onQuitApplication);

    authorization = std::make_unique<Authorization>(nullptr);
    Authorization* client = authorization.get();

    // Direct connections: each signal reaches its receivers in this order.
    connect(client, &Authorization::firstConnect, this, &TMainWnd::processFirstConnect, Qt::DirectConnection);
    // The window comes before the tray and the page: status has then dropped a typed password and
    // closed the panel by the time the others take the new state.
    connect(client, &Authorization::updateState, this, &TMainWnd::onAuthUpdateState, Qt::DirectConnection);
    connect(client, &Authorization::updateState, &tray, &AgentTray::onUpdateState, Qt::DirectConnection);
    connect(client, &Authorization::updateState, profileAuthorization.get(), &ProfileAuthorization::onAuthUpdateState,
            Qt::DirectConnection);
    connect(client, &Authorization::showTrayUI, this, &TMainWnd::showTray, Qt::DirectConnection);
    connect(client, &Authorization::newControlMsg, this, &TMainWnd::onAuthControlMsg, Qt::DirectConnection);
    connect(client, &Authorization::messageForUi, profileAuthorization.get(), &ProfileAuthorization::onMessageForUi,
            Qt::DirectConnection);
    // The server line and the Device VPN's state, after the pages have taken the same events.
    connect(&client->serviceChannel(), &ServiceChannel::authServerReceived, this, &TMainWnd::onHostChanged);
    connect(&client->serviceChannel(), &ServiceChannel::deviceVpnStateReceived, this,
            [this](std::optional<int> state, std::optional<QString>) {
                // A report without a state counts as 0, and the cast keeps only the low eight bits
                // of the number.
                status.setDeviceVpnState(DeviceVpnStates(std::uint8_t(state.value_or(0))));
            });

    authorization->start();
}

void TMainWnd::checkColorScheme()
{
    // The application's palette as it stands (a default QPalette is the platform theme's, which
    // would undo a palette the application was given).
    QPalette palette = QApplication::palette();
    // Text darker than its background means a light scheme, which is left alone. Text of lightness
    // 0 on a window of 239 returns here; text of 240 on a window of 40 goes on.
    if (palette.color(QPalette::WindowText).lightness() < palette.color(QPalette::Window).lightness())
        return;
    qCDebug(kavroApp) << "set darkColorScheme";
    palette.setBrush(QPalette::Active, QPalette::Button, QBrush(DarkSchemeButtonColor, Qt::SolidPattern));
    palette.setBrush(QPalette::Disabled, QPalette::Button, QBrush(DarkSchemeButtonColor, Qt::SolidPattern));
    // The theme's greyed text was chosen for its own button colour, not for this one.
    QApplication::setPalette(disabled_text::readable(palette));
}

void TMainWnd::initApplicationFont()
{
    // A negative id means the font could not be loaded; applicationFont then keeps its default and
    // the label is still drawn.
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/font/Roboto-Bold.ttf"));
    if (id < 0)
        return;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty())
        applicationFont = QFont(families.first());
}

void TMainWnd::initLabel()
{
    QFont font = applicationFont;
    font.setPixelSize(16);
    // The family name alone picks the regular face when the system has the family installed.
    font.setWeight(QFont::Bold);
    ui->companyLabel->setFont(font);
    // Takes the organization name as set on the application before the window is created: "abc"
    // gives "ABC CLIENT".
    ui->companyLabel->setText(QStringLiteral("%1 CLIENT").arg(QCoreApplication::organizationName().toUpper()));
}

void TMainWnd::initHostStatus()
{
    icon_button::decorate(ui->hostCopyBtn, QStringLiteral(":/images/copy_normal.svg"), tr("Copy the server address"));
    // An empty host puts label, button picture and status into their starting state by the same
    // path that later hosts take.
    onHostChanged(QString());
    connect(ui->hostCopyBtn, &QPushButton::clicked, this, &TMainWnd::onHostCopy);
}

void TMainWnd::fitToFont()
{
    // The form's 360 x 380 was measured for a smaller font than many desktops use: the window
    // takes what its contents need at the font they are drawn in, and never less than the form.
    const QSize formSize(360, 380);
    // The upper limits are lifted first, on the pages, the central widget and the window, since a
    // fixed maximum would hold back a larger minimum.
    for (QWidget* page : {static_cast<QWidget*>(profileAuthorization.get()), static_cast<QWidget*>(profilesControl.get())})
        page->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    ui->centralwidget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The host line takes the row's free width before it wraps.
    ui->statusLayout->setStretchFactor(ui->hostLabel, 1);
    // Each dimension takes the larger value: a hint of 400 x 370 gives 400 x 380.
    const QSize needed = ui->centralwidget->sizeHint().expandedTo(formSize);
    ui->centralwidget->setMinimumSize(needed);
    setMinimumSize(needed);
    resize(needed);
    // Later growth (a wrapped host line, a larger font) makes the window taller, see eventFilter.
    ui->centralwidget->installEventFilter(this);
}

// Raises the minimum height to what the layout needs at the present width, and never lowers it, so
// the window does not jump back when a long host line goes away.
void TMainWnd::growToContents()
{
    QLayout* layout = ui->centralwidget->layout();
    const int width = ui->centralwidget->width();
    // A wrapped label needs more height the narrower it is, so the plain minimum size is used only
    // for a layout without such a dependency.
    const int height = layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(width)
                                                   : layout->totalMinimumSize().height();
    // Raising the minimum can cause another layout request; that one ends here because nothing
    // more is needed.
    if (height <= ui->centralwidget->minimumHeight())
        return;
    // The window's minimum grows by the same amount as the contents'. With a minimum of 380 and a
    // need of 396, both rise by 16.
    const int growth = height - ui->centralwidget->minimumHeight();
    ui->centralwidget->setMinimumHeight(height);
    setMinimumHeight(minimumHeight() + growth);
    // A window the user has already made tall enough keeps its size.
    if (this->height() < minimumHeight())
        resize(this->width(), minimumHeight());
}

bool TMainWnd::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->centralwidget && event->type() == QEvent::LayoutRequest)
        growToContents();
    // The event is passed on, not consumed, so the central widget still lays itself out.
    return QMainWindow::eventFilter(watched, event);
}

QFont TMainWnd::getApplicationFont() const
{
    return applicationFont;
}

// Centres the window on the primary screen and brings it to the front. Clearing windowHidden makes
// this the counterpart of closeEvent, so other code should show the window through here.
void TMainWnd::showWindow()
{
    // Halves rounded toward zero; right and bottom are the last pixel of each rectangle.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect window = frameGeometry();
    // On a 1920 x 1080 screen at 0,0 a frame of 360 x 380 gives x = 959 - 179 = 780 and y = 539 -
    // 189 = 350. The frame's size is used, so the title bar is counted.
    const int x = (screen.left() + screen.right()) / 2 - (window.right() - window.left()) / 2;
    const int y = (screen.top() + screen.bottom()) / 2 - (window.bottom() - window.top()) / 2;
    move(x, y);
    showNormal();
    raise();
    activateWindow();
    windowHidden = false;
}

void TMainWnd::show2FAPage(const QString& message)
{
    // The panel lies over the window; an auto-connect profile may ask while the window is hidden.
    if (windowHidden || !isVisible())
        showWindow();
    // The window takes no input while the question is open, so every way out of the question has
    // to go through close2FAPage.
    setEnabled(false);
    twoFactorInput->showForWidget(this, message);
}

// Also called when no panel is open, as on an Unauthorize message; enabling an enabled window
// changes nothing.
void TMainWnd::close2FAPage()
{
    // Enabled before the panel goes, because a disabled window cannot take the keyboard focus.
    setEnabled(true);
    twoFactorInput->close();
}

void TMainWnd::showTray(QSystemTrayIcon::MessageIcon iconType, const QString& message)
{
    tray.showTray(iconType, message);
}

void TMainWnd::onShowRequest()
{
    qCDebug(kavroApp) << "onShowRequest";
    showWindow();
}

// A minimized window still counts as visible in Qt, so this closes it and the next request brings
// it back.
void TMainWnd::onChangeVisibility()
{
    qCDebug(kavroApp) << "onChangeVisibility";
    if (isVisible())
        close();
    else
        showWindow();
}

void TMainWnd::closeEvent(QCloseEvent* event)
{
    qCDebug(kavroApp) << "TMainWnd::closeEvent";
    // Remembered apart from isVisible(), and reset by showWindow alone.
    windowHidden = true;
    QMainWindow::closeEvent(event);
}

void TMainWnd::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // The panel is placed by the window's position, so it has to be moved along while it is open;
    // resizeEvent does the same for a new size.
    if (twoFactorInput && twoFactorInput->isVisible())
        twoFactorInput->placeOver(this);
}

void TMainWnd::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (twoFactorInput && twoFactorInput->isVisible())
        twoFactorInput->placeOver(this);
}

void TMainWnd::onQuitApplication()
{
    qCDebug(kavroApp) << "onQuitApplication";
    QCoreApplication::quit();
}

// Receives what handOverToRunningClient sends from a second start: {"type": 0} shows the window,
// {"type": 1} does nothing, and an empty object is ignored.
void TMainWnd::onMessageFromPipeServer(const QJsonObject& jObj)
{
    if (jObj.isEmpty())
        return;
    // A missing or non-numeric "type" reads as 0 too: any other start wants the window.
    if (jObj.value(QStringLiteral("type")).toInt() == 0)
        onShowRequest();
}

void TMainWnd::onShowSettings()
{
    qCDebug(kavroApp) << "onShowSettings";
    ui->pages->setCurrentWidget(profilesControl.get());
}

void TMainWnd::onShowProfileAuthorization()
{
    qCDebug(kavroApp) << "onShowProfileAuthorization";
    ui->pages->setCurrentWidget(profileAuthorization.get());
}

// Serves both the page's cancel button and the tray's command, so it may run during an attempt as
// well as in a running session.
void TMainWnd::onCancelAuthorization()
{
    qCDebug(kavroApp) << "onCancelAuthorization";
    authorization->unauthRequest();
}

void TMainWnd::onConfirm2FACredits(const QString& code)
{
    authorization->send2FACredits(code);
    close2FAPage();
}

// Without a code the attempt cannot go on, so refusing the question gives up the whole
// authorization.
void TMainWnd::onCancel2FACode()
{
    authorization->unauthRequest();
    close2FAPage();
}

void TMainWnd::onAuthUpdateState(States state, const QString& message)
{
    qCDebug(kavroApp) << "onAuthUpdateState" << state << message;
    status.updateState(state, message);
}

// Carries out the service's control messages by subject. An unknown subject or value is logged and
// otherwise ignored, so a newer service does not stop the client.
void TMainWnd::onAuthControlMsg(const QString& subject, const QString& value, const QJsonObject& payload)
{
    qCDebug(kavroApp) << "onAuthControlMsg" << subject << value;
    namespace control = clientchannel::subject;
    if (subject == control::UtmAddress) {
        setDefaultUtmHost(value);
    } else if (subject == control::IsVisible) {
        showWindow();
    } else if (subject == control::IsRunning) {
        // The service already serves another client: this one ends with status 0.
        tray.showTray(QSystemTrayIcon::Critical, value);
        QCoreApplication::quit();
    } else if (subject == control::TwoFactorRequired) {
        // Only the initial request opens the panel; a failed one leaves an open panel as it is and
        // is just logged.
        if (value == clientchannel::controlvalue::SecondFactorInitial)
            show2FAPage(payload.value(clientchannel::key::Message).toString());
        else if (value == clientchannel::controlvalue::SecondFactorFailed)
            qCCritical(kavroApp) << "Another request while waiting 2FA";
        else
            qCCritical(kavroApp) << "Unknown control message:" << subject << value;
    } else if (subject == control::Unauthorize) {
        close2FAPage();
    } else if (subject == control::WelcomeUrl) {
        os_specific::openWelcomeUrl(value.toUtf8().toStdString());
    } else {
        qCCritical(kavroApp) << "Unknow control message:" << subject << value;
    }
}

void TMainWnd::onHostChanged(const QString& host)
{
    // The text is set before status learns the host, because setHost may make the line visible and
    // it should then already show the new address.
    ui->hostLabel->setText(tr("Server: ") + host);
    // Undoes the pressed picture of onHostCopy: the new address has not been copied yet.
    icon_button::setPicture(ui->hostCopyBtn, QStringLiteral(":/images/copy_normal.svg"));
    status.setHost(host);
}

void TMainWnd::onHostCopy()
{
    QGuiApplication::clipboard()->setText(ui->hostLabel->text());
    // Stays until the next onHostChanged, as the sign that the present line was copied.
    icon_button::setPicture(ui->hostCopyBtn, QStringLiteral(":/images/copy_pressed.svg"));
}

// The host argument is not needed, since onHostChanged has already put it in the label.
void TMainWnd::showHostLine(bool visible, const QString&)
{
    ui->hostLabel->setVisible(visible);
    ui->hostCopyBtn->setVisible(visible);
}

void TMainWnd::onProfilesLoaded()
{
    ui->pages->setEnabled(true);
    // The service's configuration of that connection is still the last one it sent.
    if (firstConnectDeferred && authorization && authorization->lastConfig()) {
        // Cleared first so that the deferred work runs once; isLoaded() is already true here, so
        // the call below does not defer again.
        firstConnectDeferred = false;
        processFirstConnect(*authorization->lastConfig());
    }
}

void TMainWnd::showCredentialStoreState()
{
    using Page = ProfileAuthorization::CredentialStoreState;
    Page state = Page::Ready;
    switch (profiles.credentialStore()) {
    // While the store has not answered there is nothing to tell the user, so the page shows the
    // same as when the key is there.
    case ProfileController::CredentialStore::Asking:
    case ProfileController::CredentialStore::Ready:
        break;
    case ProfileController::CredentialStore::Prompting:
        state = Page::Prompting;
        break;
    case ProfileController::CredentialStore::Locked:
        state = Page::Locked;
        break;
    case ProfileController::CredentialStore::Unavailable:
        state = Page::Unavailable;
        break;
    }
    profileAuthorization->setCredentialStoreState(state);
}

// Applies the configuration, then picks one way to go on: create a first profile, connect
// automatically, or only select a profile.
void TMainWnd::processFirstConnect(const CustomConfig::Config& config)
{
    qCDebug(kavroApp) << "processFirstConnect";
    if (!profiles.isLoaded()) {
        // The configuration's profiles join the stored ones, which come with the key.
        firstConnectDeferred = true;
        // The user asked for the window at start and should not have to wait for the credential
        // store to see it.
        if (showOnStart)
            showWindow();
        return;
    }
    // The service sends {"default_config": true} when it holds no configuration.
    if (!config.defaultConfig) {
        // The profile controller takes the options over before they are read back for the settings
        // page.
        profiles.applyConfiguration(config);
        if (const CustomConfig::GuiClientConfig* options = profiles.guiOptions())
            profilesControl->applyGuiOptions(*options);
    }

    if (profiles.wantsFirstProfile()) {
        qCDebug(kavroApp) << "creating first user profile";
        // Tells showPageAfterEditor to leave for the connection page rather than the profile list.
        firstProfileCreation = true;
        onCreateNewProfile();
        // Shown whatever showOnStart says, because the user has to fill in the editor.
        showWindow();
        return;
    }

    const QList<ProfileInfoBase*> shown = profiles.shownModel()->getProfiles();
    if (ProfileInfoBase* autoConnect = profiles.autoConnectProfile()) {
        // The pages work with row numbers, so the pointer is looked up in the shown list; a hidden
        // or removed profile gives -1 and is not started.
        const int row = shown.indexOf(autoConnect);
        if (row >= 0) {
            qCDebug(kavroApp) << "profile found for auto connect";
            profileAuthorization->selectProfile(row);
            // Goes straight to the service client, without the credentials dialog that
            // onStartAuthorization may open.
            authorization->startAuthorization(autoConnect);
        } else {
            qCWarning(kavroApp) << "profile not found for auto connect";
        }
    } else if (ProfileInfoBase* autoSelect = profiles.autoSelectProfile()) {
        const int row = shown.indexOf(autoSelect);
        if (row >= 0) {
            qCDebug(kavroApp) << "profile found for auto select";
            profileAuthorization->selectProfile(row);
        }
    }
    if (showOnStart)
        showWindow();
}

void TMainWnd::setDefaultUtmHost(const QString& host)
{
    profiles.setDefaultUtmHost(host);
}

void TMainWnd::onStartAuthorization(int profileIndex)
{
    qCDebug(kavroApp) << "onStartAuthorization" << profileIndex;
    // Done before any return: otherwise the end of this attempt could clear the password typed for
    // a profile used earlier.
    profiles.forgetTypedCredentialsMark();
    const ProfilesListModel& model = *profiles.shownModel();
    if (profileIndex < 0 || profileIndex >= model.rowCount()) {
        showInvalidIndexMessage(profileIndex, CommandType::StartAuthorization);
        return;
    }
    ProfileInfoBase* profile = model.at(profileIndex);
    if (!profile)
        return;

    // Only a password profile that is not valid as it stands needs the dialog; other kinds of
    // profile go directly to the service client.
    if (auto* passwordProfile = dynamic_cast<ProfileInfo*>(profile); passwordProfile && !passwordProfile->isValid()) {
        EnterCredentials dialog(passwordProfile);
        // Cancelling ends the attempt before it starts, with the profile unchanged and no
        // credentials marked as typed.
        if (dialog.exec() != QDialog::Accepted)
            return;
        profiles.useTypedCredentials(*passwordProfile, dialog.login(), dialog.password());
    }
    authorization->startAuthorization(profile);
}

void TMainWnd::onCreateNewProfile()
{
    qCDebug(kavroApp) << "onCreateNewProfile";
    // Null means another new profile is still being edited; its editor stays and no second one is
    // opened.
    if (ProfileInfoBase* profile = profiles.beginNewProfile())
        startEditor(profile);
}

void TMainWnd::onLaunchEditor(int profileIndex)
{
    qCDebug(kavroApp) << "onLaunchEditor" << profileIndex;
    if (ProfileInfoBase* profile = profiles.shownModel()->at(profileIndex))
        startEditor(profile);
    else
        showInvalidIndexMessage(profileIndex, CommandType::EditProfile);
}

void TMainWnd::onDeleteProfile(int profileIndex)
{
    qCDebug(kavroApp) << "onDeleteProfile" << profileIndex;
    // Without a service client no session can hold the profile, so NotConnected is passed and the
    // removal is allowed.
    switch (profiles.removeProfile(profileIndex, authorization ? authorization->currentState() : States::NotConnected)) {
    case ProfileController::Removal::Removed:
        break;
    case ProfileController::Removal::NoSuchProfile:
        showInvalidIndexMessage(profileIndex, CommandType::DeleteProfile);
        break;
    case ProfileController::Removal::SessionActive: {
        const QString text = tr("Failed to delete profile: '%1'").arg(tr("authorization is in progress"));
        qCWarning(kavroApp) << text;
        tray.showTray(QSystemTrayIcon::Warning, text);
        break;
    }
    }
}

// Opens an editor page for a new or an existing profile. The page belongs to the window and stays
// in the stack until its completed or canceled signal leads to closeSendingEditor.
void TMainWnd::startEditor(ProfileInfoBase* profile)
{
    auto* editor = new ProfileEditor(profile, this);
    // The administrator's options are applied before editing starts, so the editor opens with them
    // in force.
    if (const CustomConfig::GuiClientConfig* options = profiles.guiOptions())
        editor->applyGuiOptions(*options);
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
    // Called straight from the slot, as it finds the editor through sender(). The editor leaves
    // the stack before the profile list changes.
    closeSendingEditor();
    profiles.completeEdit(profile);
    showPageAfterEditor();
}

void TMainWnd::onEditorCanceled()
{
    qCDebug(kavroApp) << "onEditorCanceled";
    closeSendingEditor();
    // Destroys a new profile that was not saved, which is why its page is taken out of the stack
    // first.
    profiles.cancelEdit();
    showPageAfterEditor();
}

void TMainWnd::showPageAfterEditor()
{
    if (firstProfileCreation) {
        // Holds for one editor only; later editors return to the profile list they were opened
        // from.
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

// Works only inside a slot called by the editor's signal, where sender() names it; called from
// elsewhere it does nothing.
void TMainWnd::closeSendingEditor()
{
    if (auto* editor = qobject_cast<ProfileEditor*>(sender())) {
        ui->pages->removeWidget(editor);
        // Deleted later because the editor is still emitting the signal that led here, and control
        // returns to it afterwards.
        editor->deleteLater();
    }
}
