#pragma once

#include <QList>
#include <QString>
#include <utility>

namespace lab {

// Both bind-mount over system files and are meant for a private mount namespace (a test running
// through runInsideAgentNamespace); false with a warning when the mount fails.

// Replaces /etc/hosts with localhost plus the given (address, name) entries.
bool overrideHostsFile(QList<std::pair<QString, QString>> const& entries);

// Makes the given folder (certificates under their OpenSSL hash names) the only trusted system
// certificate folder, /etc/ssl/certs.
bool trustOnlyCertificateFolder(QString const& folder);

} // namespace lab
