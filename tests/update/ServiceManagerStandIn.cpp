/*
 * Imitates the parts of systemd that a program under test looks for: the runtime folder, a
 * systemd-run command and control groups. install() must come first, since it sets the paths that
 * the other methods use; it needs the right to mount. It notes each mount and the group root as it
 * goes, and the destructor undoes just what was noted, so an install() that stopped halfway is
 * cleaned up too.
 */
#include "ServiceManagerStandIn.h"

#include "TimeScale.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr char RuntimeParent[] = "/run/systemd";
constexpr char RuntimeFolder[] = "/run/systemd/system";
constexpr char SystemdRun[] = "/usr/bin/systemd-run";

// Where this system mounts the cgroup v2 hierarchy; empty when it does not.
QString cgroup2Mount()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        // The number of optional fields before " - " varies, so the file system type can only be
        // found by going from the separator. The mount point is at a fixed place in front of it,
        // index 4.
        const qsizetype separator = line.indexOf(" - ");
        if (separator < 0)
            continue;
        const QList<QByteArray> fields = line.left(separator).split(' ');
        const QList<QByteArray> after = line.mid(separator + 3).split(' ');
        if (fields.size() > 4 && !after.isEmpty() && after.first() == "cgroup2")
            return QString::fromUtf8(fields.at(4));
    }
    return {};
}

// This process's group in the v2 hierarchy ("0::/path" in /proc/self/cgroup).
QString ownGroup(const QString& mount)
{
    QFile groups(QStringLiteral("/proc/self/cgroup"));
    if (!groups.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : groups.readAll().split('\n')) {
        // With the mount "/sys/fs/cgroup", the line "0::/a/b" gives "/sys/fs/cgroup/a/b". Lines of
        // v1 hierarchies start with other numbers.
        if (line.startsWith("0::"))
            return mount + QString::fromUtf8(line.mid(3));
    }
    return {};
}

// QFile buffers, so write() alone would report success even where the kernel refuses the value;
// the flush brings that error out.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush();
}

} // namespace

ServiceManagerStandIn::~ServiceManagerStandIn()
{
    if (programMounted)
        ::umount2(SystemdRun, MNT_DETACH);
    if (runtimeMounted)
        ::umount2(RuntimeParent, MNT_DETACH);
    // A control group can be removed only when it has no processes and no child groups, so the
    // children go first and the root last. The process itself must not be in one of them by then,
    // since killing a group hits all its members. The cgroup mount is released only after this.
    if (!root.isEmpty()) {
        const QStringList children = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& child : children)
            killAndRemove(root + QLatin1Char('/') + child);
        QDir().rmdir(root);
    }
    if (!cgroupMount.isEmpty())
        ::umount2(QFile::encodeName(cgroupMount).constData(), MNT_DETACH);
}

bool ServiceManagerStandIn::install(const QString& workDir, QString* error)
{
    QString mount = cgroup2Mount();
    if (mount.isEmpty()) {
        // "ip netns exec" mounts a fresh /sys without the control group hierarchies.
        mount = workDir + QStringLiteral("/cgroup2");
        if (!QDir().mkpath(mount) || ::mount("cgroup2", QFile::encodeName(mount).constData(), "cgroup2", 0, nullptr) != 0) {
            *error = QStringLiteral("no cgroup v2 hierarchy");
            return false;
        }
        // Set only for a mount made here, so the destructor leaves the system's own hierarchy in
        // place.
        cgroupMount = mount;
    }
    originalGroup = ownGroup(mount);
    if (mount.isEmpty() || originalGroup.isEmpty()) {
        *error = QStringLiteral("no cgroup v2 hierarchy");
        return false;
    }
    // The process id keeps the groups of test runs going on at the same time apart.
    root = mount + QStringLiteral("/kavro-update-test-") + QString::number(::getpid());
    unitGroup = root + QStringLiteral("/unit");
    if (!QDir().mkpath(unitGroup)) {
        *error = QStringLiteral("cannot create control groups under ") + mount;
        root.clear();
        return false;
    }

    callsFile = workDir + QStringLiteral("/systemd-run.calls");
    const QString script = workDir + QStringLiteral("/systemd-run");
    // The script logs its arguments as one line, keeps the ExecStopPost command and skips the
    // other options up to "--". An inner shell enters a new group before it runs the command, then
    // runs the post command and exits with the first command's status. The outer shell stays
    // outside that group, so it survives when the group is killed and can still return a status.
    const QByteArray text = "#!/bin/sh\n"
        "# systemd-run --wait as far as the agent uses it, in a control group of its own.\n"
        "post=\n"
        "printf '%s\\n' \"$*\" >> '" + callsFile.toUtf8() + "'\n"
        "while [ $# -gt 0 ]; do\n"
        "  case \"$1\" in\n"
        "    --property=ExecStopPost=*) post=\"${1#--property=ExecStopPost=}\" ;;\n"
        "    --) shift; break ;;\n"
        "  esac\n"
        "  shift\n"
        "done\n"
        "unit='" + root.toUtf8() + "/transient-'$$\n"
        "mkdir \"$unit\" || exit 1\n"
        "POST=\"$post\" sh -c 'echo $$ > \"$1/cgroup.procs\" || exit 1; shift; \"$@\"; s=$?; eval \"$POST\"; exit $s' "
        "sh \"$unit\" \"$@\" &\n"
        "wait $!\n";
    if (!writeText(script, text)
        || !QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        *error = QStringLiteral("cannot write the systemd-run stand-in");
        return false;
    }
    // Private to this test's mount namespace: the host's /run and /usr/bin stay as they are.
    if (::mount("tmpfs", RuntimeParent, "tmpfs", 0, "mode=0755") != 0) {
        *error = QStringLiteral("cannot mount a tmpfs on /run/systemd");
        return false;
    }
    // Noted right after the mount succeeds, so that a failure in the steps below still gets it
    // unmounted.
    runtimeMounted = true;
    if (!QDir().mkpath(QLatin1String(RuntimeFolder))) {
        *error = QStringLiteral("cannot create /run/systemd/system");
        return false;
    }
    // A bind mount needs an existing target, so this fails on a system that has no
    // /usr/bin/systemd-run.
    if (::mount(QFile::encodeName(script).constData(), SystemdRun, nullptr, MS_BIND, nullptr) != 0) {
        *error = QStringLiteral("cannot put the systemd-run stand-in in place");
        return false;
    }
    programMounted = true;
    return true;
}

bool ServiceManagerStandIn::stopUnit()
{
    // Writing 1 to cgroup.kill kills every process in the group, but they leave it only as they
    // exit, so the process list is polled until it is empty.
    return writeText(unitGroup + QStringLiteral("/cgroup.kill"), "1")
        && QTest::qWaitFor([this] {
               QFile procs(unitGroup + QStringLiteral("/cgroup.procs"));
               return procs.open(QIODevice::ReadOnly) && procs.readAll().trimmed().isEmpty();
           }, lab::scaledMs(5000));
}

QStringList ServiceManagerStandIn::systemdRunCalls() const
{
    // No file means that the script has not run yet, which gives the same empty list as no calls.
    QFile calls(callsFile);
    if (!calls.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Writing a process id to cgroup.procs moves the whole process with all its threads; children
// started later begin in the new group.
bool ServiceManagerStandIn::moveSelfTo(const QString& group)
{
    return writeText(group + QStringLiteral("/cgroup.procs"), QByteArray::number(::getpid()));
}

void ServiceManagerStandIn::killAndRemove(const QString& group)
{
    writeText(group + QStringLiteral("/cgroup.kill"), "1");
    // rmdir fails while killed processes are still exiting, so it is repeated for a limited time.
    // The result is dropped: a group that stays busy is left behind without an error.
    static_cast<void>(QTest::qWaitFor([&group] { return QDir().rmdir(group); }, lab::scaledMs(3000)));
}
