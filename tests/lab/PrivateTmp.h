#pragma once

#include <QString>

namespace lab {

// Moves this process into a mount namespace of its own with an empty tmpfs on /tmp and one on
// the service's state folders /var/lib/kavro, so that the fixed socket "/tmp/Kavro", the change
// records and the lock of a service it starts are private to it and its children.
// Call it first thing in main, before any thread exists; needs root. On failure returns false
// and describes why in *error.
bool enterPrivateTmp(QString* error);

// Whether enterPrivateTmp succeeded in this process.
bool insidePrivateTmp();

} // namespace lab
