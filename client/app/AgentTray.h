#pragma once

#include "States.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// The client's presence in the system tray: a picture that follows the user-session state, a
// context menu with a status line, unauthorize/cancel, show and quit, and balloon messages.
// It keeps no logic of its own; the main window feeds it and reacts to its signals.
class AgentTray : public QObject {
    Q_OBJECT
public:
    explicit AgentTray(QObject* parent = nullptr);
    ~AgentTray() override;

    void setTrayIcon(QIcon::Mode mode);
    void showTray(QSystemTrayIcon::MessageIcon icon, QString message);
    // How long a balloon stays: long enough to read its title and text.
    static int displayTimeMs(const QString& title, const QString& message);
    // The icon with its menu: the state line, a separator, "Unauthorize" or "Cancel", "Show",
    // "Quit".
    const QSystemTrayIcon& icon() const { return trayIcon; }

signals:
    void showRequest();
    // Part of the interface for the window's visibility toggle; nothing in the tray raises it.
    void changeVisibility();
    void unauthorize();
    void quitApplication();

public slots:
    void onUpdateState(States state, const QString& message);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void setUnauthorizeEntry(const QString* text);

    // Value members without Qt parents; declared in the order they are built.
    QSystemTrayIcon trayIcon;
    QMenu trayMenu;
    QAction stateAction;
    QAction unauthorizeAction;
    QAction showAction;
    QAction quitAction;
};
