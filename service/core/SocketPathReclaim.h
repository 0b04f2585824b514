#pragma once

#include <QString>

// Frees the name the service listens on from whatever another user left there (a file, a
// folder, a link or a socket of theirs), without following links, so that listening cannot be
// blocked. A live socket of this process's own user is left alone: another run of the service
// is serving. Returns false only when the name could not be freed.
bool reclaimSocketPath(const QString& path);
