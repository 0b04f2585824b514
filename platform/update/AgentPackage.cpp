/*
 * Decides whether a package file belongs to this agent by asking dpkg-deb for three control fields
 * and comparing the name and architecture with values fixed at build time. The version is only
 * handed back, not judged. isAgentPackage runs the tool and leaves its output to readFields, which
 * needs no process and works on plain bytes.
 */
#include "AgentPackage.h"

#include "AgentBuild.h"

#include <QProcess>
#include <QStringList>

namespace {

constexpr char PackageReader[] = "/usr/bin/dpkg-deb";
constexpr int ReadTimeoutMs = 30000;

} // namespace

QString AgentPackage::expectedName()
{
    return QStringLiteral(KAVRO_PACKAGE_NAME);
}

QString AgentPackage::expectedArchitecture()
{
    return QStringLiteral(KAVRO_PACKAGE_ARCHITECTURE);
}

QString AgentPackage::runningVersion()
{
    return QStringLiteral(KAVRO_AGENT_VERSION);
}

bool AgentPackage::isAgentPackage(const QString& path, QString* problem, QString* version)
{
    QProcess reader;
    reader.setStandardInputFile(QProcess::nullDevice());
    // "--" keeps a path that begins with "-" from being read as an option.
    reader.start(QLatin1String(PackageReader), {QStringLiteral("--field"), QStringLiteral("--"), path,
                                                QStringLiteral("Package"), QStringLiteral("Architecture"),
                                                QStringLiteral("Version")});
    // A tool that could not be started also ends up here, since waitForFinished then returns
    // false.
    if (!reader.waitForFinished(ReadTimeoutMs) || reader.exitStatus() != QProcess::NormalExit
        || reader.exitCode() != 0) {
        reader.kill();
        reader.waitForFinished(1000);
        *problem = QStringLiteral("the package's fields cannot be read: ")
            + QString::fromLocal8Bit(reader.readAllStandardError()).trimmed();
        return false;
    }
    const Fields fields = readFields(reader.readAllStandardOutput());
    // The version is handed over before the identity check, so the caller receives it for a
    // refused package too.
    if (version)
        *version = fields.version;
    // A field that was missing from the output is an empty string here and fails the comparison.
    if (fields.name != expectedName() || fields.architecture != expectedArchitecture()) {
        *problem = QStringLiteral("package \"%1\" for \"%2\", expected \"%3\" for \"%4\"")
                       .arg(fields.name, fields.architecture, expectedName(), expectedArchitecture());
        return false;
    }
    return true;
}

AgentPackage::Fields AgentPackage::readFields(const QByteArray& output)
{
    Fields fields;
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        // The prefix includes the colon and blank, so 9 characters go before the value; if a field
        // appears twice, the later line counts.
        if (line.startsWith(QLatin1String("Package: ")))
            fields.name = line.mid(9).trimmed();
        else if (line.startsWith(QLatin1String("Architecture: ")))
            fields.architecture = line.mid(14).trimmed();
        else if (line.startsWith(QLatin1String("Version: ")))
            fields.version = line.mid(9).trimmed();
    }
    return fields;
}
