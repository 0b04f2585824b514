/*
 * Turns session states into what the system tray shows: onUpdateState picks the status text, the
 * unauthorize entry and an icon mode, and setTrayIcon maps that mode to a picture. Clicks travel
 * the other way, as the triggers of the three clickable menu entries are passed on as signals for
 * the owner to act on. Balloons take a separate path through showTray, which derives their display
 * time from the text length.
 */
#include "AgentTray.h"

#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(kavroAgentTray, "kavroAgentTray", QtDebugMsg)

namespace {

// One picture per icon mode: authorized, in progress, everything else.
QString trayPicture(QIcon::Mode mode)
{
    switch (mode) {
    case QIcon::Normal:
        return QStringLiteral(":/images/kavro");
    case QIcon::Active:
        return QStringLiteral(":/images/kavro_process");
    default:
        return QStringLiteral(":/images/kavro_disconnect");
    }
}

} // namespace

AgentTray::AgentTray(QObject* parent) : QObject(parent)
{
    // Serves as a status line only, so it stays disabled and has no trigger connected.
    stateAction.setEnabled(false);
    stateAction.setText(tr("Inactive state"));
    unauthorizeAction.setEnabled(false);
    unauthorizeAction.setVisible(false);
    unauthorizeAction.setText(tr("Unauthorize"));
    showAction.setText(tr("Show"));
    quitAction.setText(tr("Quit"));

    connect(&trayIcon, &QSystemTrayIcon::activated, this, &AgentTray::onTrayActivated);
    connect(&showAction, &QAction::triggered, this, &AgentTray::showRequest);
    // The entry emits the same signal whether it reads "Unauthorize" or "Cancel", so the receiver
    // must tell the two apart by the session state.
    connect(&unauthorizeAction, &QAction::triggered, this, &AgentTray::unauthorize);
    connect(&quitAction, &QAction::triggered, this, &AgentTray::quitApplication);

    trayMenu.addAction(&stateAction);
    trayMenu.addSeparator();
    trayMenu.addAction(&unauthorizeAction);
    trayMenu.addAction(&showAction);
    trayMenu.addAction(&quitAction);
    trayIcon.setContextMenu(&trayMenu);

    trayIcon.setToolTip(tr("Kavro Client"));
    // The picture is set before the icon becomes visible, because Qt warns about a tray icon shown
    // without one.
    setTrayIcon(QIcon::Disabled);
    trayIcon.setVisible(true);
}

AgentTray::~AgentTray()
{
    // The menu goes before the icon that shows it; detach it so the icon never sees a dead menu.
    trayIcon.setContextMenu(nullptr);
}

void AgentTray::setTrayIcon(QIcon::Mode mode)
{
    qCDebug(kavroAgentTray) << "setTrayIcon" << mode;
    trayIcon.setIcon(QIcon(trayPicture(mode)));
}

void AgentTray::showTray(QSystemTrayIcon::MessageIcon icon, QString message)
{
    QString title;
    switch (icon) {
    case QSystemTrayIcon::Critical:
        title = tr("Error");
        break;
    case QSystemTrayIcon::Warning:
        title = tr("Warning");
        break;
    case QSystemTrayIcon::Information:
        title = tr("Information");
        break;
    // The title stays empty, so only the message counts towards the display time.
    case QSystemTrayIcon::NoIcon:
        break;
    }
    qCDebug(kavroAgentTray) << "showTray" << title << message;
    trayIcon.showMessage(title, message, icon, displayTimeMs(title, message));
}

int AgentTray::displayTimeMs(const QString& title, const QString& message)
{
    // Time to notice the balloon, then about 60 ms a character (a slow reader's pace).
    constexpr int NoticeMs = 2000;
    constexpr int PerCharacterMs = 60;
    constexpr int ShortestMs = 4000;
    constexpr int LongestMs = 10000;
    const qsizetype characters = title.size() + message.size();
    // An "Error" title with a 55-character message gives 2000 + 60 * 60 = 5600 ms. Up to 33
    // characters the lower bound of 4000 applies, and from 134 on the upper bound of 10000. The
    // sum is clamped as qsizetype, so narrowing to int cannot lose anything.
    return int(std::clamp<qsizetype>(NoticeMs + PerCharacterMs * characters, ShortestMs, LongestMs));
}

void AgentTray::onUpdateState(States state, const QString& message)
{
    qCDebug(kavroAgentTray) << "onUpdateState" << state << message;
    const QString unauthorizeText = tr("Unauthorize");
    const QString cancelText = tr("Cancel");
    switch (state) {
    case States::Authorized:
        stateAction.setText(tr("Authorized"));
        setUnauthorizeEntry(&unauthorizeText);
        setTrayIcon(QIcon::Normal);
        break;
    case States::Processing:
        stateAction.setText(tr("Authorization is in progress..."));
        setUnauthorizeEntry(&cancelText);
        setTrayIcon(QIcon::Active);
        break;
    case States::Required2FA:
        stateAction.setText(tr("2FA checking"));
        setUnauthorizeEntry(&cancelText);
        setTrayIcon(QIcon::Active);
        break;
    case States::NotConnected:
    case States::Connecting:
        stateAction.setText(tr("Connecting to the Service..."));
        setUnauthorizeEntry(nullptr);
        setTrayIcon(QIcon::Disabled);
        break;
    // A failed session and a service connection without a session look the same here; the message
    // that tells them apart goes only to the log.
    case States::Unauthorized:
    case States::Error:
    case States::Connected:
        stateAction.setText(tr("Unauthorized"));
        setUnauthorizeEntry(nullptr);
        setTrayIcon(QIcon::Disabled);
        break;
    // An unknown value leaves the text, entry and picture of the previous state in place.
    default:
        qCDebug(kavroAgentTray) << "runtime bug, incorrect state:" << int(state) << message;
        break;
    }
}

void AgentTray::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {}

// Shows the entry with the text, or disables and hides it (keeping its text) for null.
void AgentTray::setUnauthorizeEntry(const QString* text)
{
    if (text)
        unauthorizeAction.setText(*text);
    unauthorizeAction.setEnabled(text != nullptr);
    unauthorizeAction.setVisible(text != nullptr);
}
