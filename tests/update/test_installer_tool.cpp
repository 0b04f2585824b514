// The "installer" stand-in against real dpkg, in a mount namespace of its own whose dpkg database
// and log folder are empty tmpfs: the test's packages carry no files, so nothing of the host's
// changes. The stand-in must not put an older version over a newer one, and must say so.
#include "DebPackage.h"
#include "NetnsPair.h"
#include "Prerequisite.h"
#include "TimeScale.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString Probe = QStringLiteral("kavro-downgrade-probe");

bool mountTmpfs(const char* target)
{
    return ::mount("tmpfs", target, "tmpfs", 0, "mode=0755") == 0;
}

// An empty dpkg database and log folder, private to this process and its children.
bool privateDpkgState()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || !mountTmpfs("/var/lib/dpkg") || !mountTmpfs("/var/log"))
        return false;
    const QDir database(QStringLiteral("/var/lib/dpkg"));
    for (const char* folder : {"info", "updates", "triggers"}) {
        if (!database.mkdir(QLatin1String(folder)))
            return false;
    }
    for (const char* file : {"status", "available"}) {
        QFile empty(database.filePath(QLatin1String(file)));
        if (!empty.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

struct Run {
    int exitCode = -1;
    QByteArray output;
};

Run installer(const QString& package)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KAVRO_TOOLS_DIR_FOR_TESTS "/installer"), {"-pkg", package, "-target", "/"});
    if (!process.waitForFinished(lab::scaledMs(60000)) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAll()};
}

QString installedVersion()
{
    QByteArray output;
    lab::run(QStringLiteral("dpkg-query"), {"--show", "--showformat=${Version}", Probe}, &output);
    return QString::fromUtf8(output).trimmed();
}

} // namespace

class TestInstallerTool : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_packages[3]; // versions 1.0, 2.0, 3.0

    bool writePackage(const QString& version, QString* path)
    {
        const QByteArray bytes = lab::buildDebPackage(m_dir.filePath("build"), Probe, 0, QStringLiteral("all"), version);
        *path = m_dir.filePath(version + ".deb");
        QFile file(*path);
        return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        KAVRO_REQUIRE(::geteuid() == 0 && privateDpkgState(), "root for a private dpkg database");
        for (int i = 0; i < 3; ++i)
            QVERIFY(writePackage(QStringLiteral("%1.0").arg(i + 1), &m_packages[i]));
    }

    void refusesDowngrade()
    {
        const Run fresh = installer(m_packages[1]);
        QVERIFY2(fresh.exitCode == 0, fresh.output.constData());
        QCOMPARE(installedVersion(), QStringLiteral("2.0"));

        // dpkg skips a refused downgrade with exit status 0; the stand-in reports it as a failure.
        const Run downgrade = installer(m_packages[0]);
        QVERIFY2(downgrade.exitCode != 0, downgrade.output.constData());
        QCOMPARE(installedVersion(), QStringLiteral("2.0"));

        const Run upgrade = installer(m_packages[2]);
        QVERIFY2(upgrade.exitCode == 0, upgrade.output.constData());
        QCOMPARE(installedVersion(), QStringLiteral("3.0"));
    }
};

KAVRO_TEST_GUILESS_MAIN(TestInstallerTool)
#include "test_installer_tool.moc"
