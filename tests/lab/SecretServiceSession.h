#pragma once

namespace lab {

// Runs the rest of this test inside a private D-Bus session with an unlocked gnome-keyring as
// its Secret Service, with HOME and XDG_RUNTIME_DIR in a temporary folder: the first call
// re-executes the program under dbus-run-session and does not return; inside, it returns true.
// Returns false (and does not re-execute) when the tools are missing.
bool enterSecretServiceSession(int argc, char** argv);

} // namespace lab
