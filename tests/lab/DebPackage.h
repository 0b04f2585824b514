#pragma once

#include <QByteArray>
#include <QString>

namespace lab {

// Builds a small real Debian package with dpkg-deb, the way a release is built: a control file
// and one payload file of payloadSize bytes (none at all when it is 0). Work files go below
// workDir. Returns the package's bytes, empty on failure.
QByteArray buildDebPackage(const QString& workDir, const QString& packageName, int payloadSize,
                           const QString& architecture = QStringLiteral("all"),
                           const QString& version = QStringLiteral("1.0"));

// A version the agent takes as newer than itself: the running version with its last number
// raised by one ("20.1.652.0" gives "20.1.652.1").
QString laterAgentVersion();

// An update package the agent accepts as its own (its package name and this machine's
// architecture), by default of a later version than the running agent's, made by hand for tests
// that do not install the release package.
QByteArray buildAgentUpdatePackage(const QString& workDir, int payloadSize, const QString& version = laterAgentVersion());

// The same package with another "Version" (unpacked and built again with dpkg-deb below
// workDir); empty on failure.
QByteArray withVersion(const QByteArray& package, const QString& version, const QString& workDir);

// The project's own package as the deb_package target built it; the test finds it at the path in
// the environment variable KAVRO_DEB_FILE (set by CTest).
struct ReleasePackage {
    QString path;
    QByteArray bytes; // empty when the package is missing
    QString error;    // why it is missing
};
ReleasePackage agentReleasePackage();

} // namespace lab
