#pragma once

#include <QByteArray>
#include <QString>

namespace lab {

// Builds a small real Debian package with dpkg-deb, the way a release is built: a control file
// and one payload file of payloadSize bytes. Work files go below workDir. Returns the package's
// bytes, empty on failure.
QByteArray buildDebPackage(const QString& workDir, const QString& packageName, int payloadSize);

} // namespace lab
