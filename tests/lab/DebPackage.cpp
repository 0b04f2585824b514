#include "DebPackage.h"

#include "AgentPackage.h"
#include "NetnsPair.h"

#include <QDir>
#include <QFile>

namespace lab {

QByteArray buildDebPackage(const QString& workDir, const QString& packageName, int payloadSize,
                           const QString& architecture)
{
    const QDir root(workDir + QStringLiteral("/pkgroot-") + packageName);
    const QString shareDir = QStringLiteral("usr/share/") + packageName;
    if (!root.mkpath(QStringLiteral("DEBIAN")) || !root.mkpath(shareDir))
        return {};
    QFile control(root.filePath(QStringLiteral("DEBIAN/control")));
    if (!control.open(QIODevice::WriteOnly))
        return {};
    control.write("Package: " + packageName.toUtf8() + "\nVersion: 1.0\nArchitecture: " + architecture.toUtf8() + "\n"
                  "Maintainer: Kavro <dev@kavro.invalid>\nDescription: update test\n");
    control.close();
    QFile payload(root.filePath(shareDir + QStringLiteral("/payload")));
    if (!payload.open(QIODevice::WriteOnly) || payload.write(QByteArray(payloadSize, 'p')) != payloadSize)
        return {};
    payload.close();
    const QString deb = workDir + QLatin1Char('/') + packageName + QStringLiteral(".deb");
    if (!run(QStringLiteral("dpkg-deb"), {QStringLiteral("--build"), QStringLiteral("--root-owner-group"), root.path(), deb},
             nullptr, 30000))
        return {};
    QFile built(deb);
    return built.open(QIODevice::ReadOnly) ? built.readAll() : QByteArray();
}

QByteArray buildAgentUpdatePackage(const QString& workDir, int payloadSize)
{
    return buildDebPackage(workDir, AgentPackage::expectedName(), payloadSize, AgentPackage::expectedArchitecture());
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
    if (release.bytes.isEmpty())
        release.error = QStringLiteral("the package at %1 is empty").arg(release.path);
    return release;
}

} // namespace lab
