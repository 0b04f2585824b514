#pragma once

#include <QByteArray>
#include <QString>

namespace lab {

// Builds a small real Debian package with dpkg-deb, the way a release is built: a control file
// and one payload file of payloadSize bytes. Work files go below workDir. Returns the package's
// bytes, empty on failure.
QByteArray buildDebPackage(const QString& workDir, const QString& packageName, int payloadSize,
                           const QString& architecture = QStringLiteral("all"));

// An update package the agent accepts as its own (its package name and this machine's
// architecture). The one place that makes it, so a release package can take its place.
QByteArray buildAgentUpdatePackage(const QString& workDir, int payloadSize);

} // namespace lab
