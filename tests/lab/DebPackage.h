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
// architecture), made by hand for tests that do not install the release package.
QByteArray buildAgentUpdatePackage(const QString& workDir, int payloadSize);

// The project's own package as the deb_package target built it; the test finds it at the path in
// the environment variable KAVRO_DEB_FILE (set by CTest).
struct ReleasePackage {
    QString path;
    QByteArray bytes; // empty when the package is missing
    QString error;    // why it is missing
};
ReleasePackage agentReleasePackage();

} // namespace lab
