#pragma once

#include <QString>

namespace lab {

// Runs the rest of this test inside a private D-Bus session with an unlocked gnome-keyring as
// its Secret Service, with HOME and XDG_RUNTIME_DIR in a temporary folder: the first call
// re-executes the program under dbus-run-session and does not return; inside, it returns true.
// Returns false (and does not re-execute) when the tools are missing, and in a child run of
// runWithoutSecretService. With `abstractSocket` the bus listens on an abstract socket, which a
// private /tmp (enterPrivateTmp) does not hide.
bool enterSecretServiceSession(int argc, char** argv, bool abstractSocket = false);

// True in a child run of runWithoutSecretService.
bool withoutSecretService();

// Runs one test function of this program again in a child that has no session bus at all, so
// every Secret Service request fails. Returns the child's exit status (-1 when it did not end).
int runWithoutSecretService(const QString& testFunction);

} // namespace lab
