/*
 * Makes Debian packages for update tests by laying out a directory tree and running dpkg-deb on
 * it, and reads in a release package built beforehand. buildAgentUpdatePackage() is
 * buildDebPackage() with the agent's own name and architecture, while withVersion() unpacks given
 * bytes, rewrites the control file and packs the tree again. These builders return an empty array
 * when a step fails; agentReleasePackage() gives the reason as text.
 */
#include "DebPackage.h"

#include "AgentPackage.h"
#include "NetnsPair.h"

#include <QDir>
#include <QFile>
#include <QVersionNumber>

namespace lab {

QByteArray buildDebPackage(const QString& workDir, const QString& packageName, int payloadSize,
                           const QString& architecture, const QString& version)
{
    // Package "demo" at version 1.0 gives demo_1.0, used for both pkgroot-demo_1.0 and
    // demo_1.0.deb; a second call with the same name, version and workDir writes to the same
    // paths.
    const QString name = packageName + QLatin1Char('_') + version;
    const QDir root(workDir + QStringLiteral("/pkgroot-") + name);
    const QString shareDir = QStringLiteral("usr/share/") + packageName;
    if (!root.mkpath(QStringLiteral("DEBIAN")))
        return {};
    QFile control(root.filePath(QStringLiteral("DEBIAN/control")));
    if (!control.open(QIODevice::WriteOnly))
        return {};
    control.write("Package: " + packageName.toUtf8() + "\nVersion: " + version.toUtf8() + "\nArchitecture: "
                  + architecture.toUtf8() + "\nMaintainer: Kavro <dev@kavro.invalid>\nDescription: update test\n");
    // dpkg-deb reads this file from disk, so the buffered text has to be flushed first; the
    // payload file is closed likewise when its block ends.
    control.close();
    if (payloadSize > 0) {
        QFile payload(root.filePath(shareDir + QStringLiteral("/payload")));
        if (!root.mkpath(shareDir) || !payload.open(QIODevice::WriteOnly)
            || payload.write(QByteArray(payloadSize, 'p')) != payloadSize)
            return {};
    }
    const QString deb = workDir + QLatin1Char('/') + name + QStringLiteral(".deb");
    // --root-owner-group records root as the owner of the files, whichever user runs the test.
    if (!run(QStringLiteral("dpkg-deb"), {QStringLiteral("--build"), QStringLiteral("--root-owner-group"), root.path(), deb},
             nullptr, 30000))
        return {};
    QFile built(deb);
    return built.open(QIODevice::ReadOnly) ? built.readAll() : QByteArray();
}

QString laterAgentVersion()
{
    QList<int> numbers = QVersionNumber::fromString(AgentPackage::runningVersion()).segments();
    // A version text that does not begin with a number has no segments, and last() needs a
    // non-empty list.
    if (numbers.isEmpty())
        return {};
    ++numbers.last();
    return QVersionNumber(numbers).toString();
}

QByteArray buildAgentUpdatePackage(const QString& workDir, int payloadSize, const QString& version)
{
    return buildDebPackage(workDir, AgentPackage::expectedName(), payloadSize, AgentPackage::expectedArchitecture(),
                           version);
}

QByteArray withVersion(const QByteArray& package, const QString& version, const QString& workDir)
{
    const QDir dir(workDir + QStringLiteral("/reversioned-") + version);
    if (!dir.mkpath(QStringLiteral("root")))
        return {};
    QFile original(dir.filePath(QStringLiteral("original.deb")));
    if (!original.open(QIODevice::WriteOnly) || original.write(package) != package.size())
        return {};
    original.close();
    // A raw extraction keeps the owners and modes the package was built with.
    if (!run(QStringLiteral("dpkg-deb"), {QStringLiteral("--raw-extract"), original.fileName(), dir.filePath(QStringLiteral("root"))},
             nullptr, 60000))
        return {};
    QFile control(dir.filePath(QStringLiteral("root/DEBIAN/control")));
    if (!control.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(control.readAll()).split(QLatin1Char('\n'));
    control.close();
    // Only the Version line changes. Splitting and joining on the newline keeps the rest,
    // including a final newline, which comes through as an empty last element.
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("Version:")))
            line = QStringLiteral("Version: ") + version;
    }
    if (!control.open(QIODevice::WriteOnly | QIODevice::Truncate) || control.write(lines.join(QLatin1Char('\n')).toUtf8()) < 0)
        return {};
    control.close();
    const QString deb = dir.filePath(QStringLiteral("package.deb"));
    // Without --root-owner-group, the owners found on disk go into the package.
    if (!run(QStringLiteral("dpkg-deb"), {QStringLiteral("--build"), dir.filePath(QStringLiteral("root")), deb}, nullptr, 120000))
        return {};
    QFile built(deb);
    return built.open(QIODevice::ReadOnly) ? built.readAll() : QByteArray();
}

ReleasePackage agentReleasePackage()
{
    ReleasePackage release;
    release.path = qEnvironmentVariable("KAVRO_DEB_FILE");
    if (release.path.isEmpty()) {
        release.error = QStringLiteral("KAVRO_DEB_FILE is not set (run the test through ctest)");
        return release;
    }
    QFile file(release.path);
    if (!file.open(QIODevice::ReadOnly)) {
        release.error = QStringLiteral("no package at %1 (cmake --build <build> --target deb_package)").arg(release.path);
        return release;
    }
    release.bytes = file.readAll();
    // An empty file counts as an error too, so bytes is non-empty exactly when error is empty.
    if (release.bytes.isEmpty())
        release.error = QStringLiteral("the package at %1 is empty").arg(release.path);
    return release;
}

} // namespace lab
