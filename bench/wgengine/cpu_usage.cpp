/*
 * Reads a process's running totals from /proc, and measures the cipher's speed with the openssl
 * program. CPU seconds and context switches only grow while the same threads live, so callers
 * sample twice and subtract; resident memory is a momentary value. Each function reports failure
 * by its return value.
 */
#include "cpu_usage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace bench {

double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    // The command name in parentheses may hold spaces: count the fields after its closing one.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The cut text starts at field 3, the state, so field 14 has index 14 - 3 = 11.
    constexpr int UserTimeField = 11;  // field 14 of the whole line
    constexpr int SystemTimeField = 12;
    if (fields.size() <= SystemTimeField)
        return -1;
    // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
    return double(fields[UserTimeField].toLongLong() + fields[SystemTimeField].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

namespace {

// The number after `key` in a /proc status file (its first field), or -1.
long long statusField(const QString &path, const QByteArray &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The key must start the line, so "voluntary_ctxt_switches:" does not match the
        // "nonvoluntary" line; a unit after the number, such as kB, is split off.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

}  // namespace

// mainThread is written only once the main thread's counts were read, so the caller should
// initialise it.
long long contextSwitches(qint64 pid, long long *mainThread)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (pid <= 0 || threads.isEmpty())
        return -1;
    long long total = 0;
    for (const QString &thread : threads) {
        const QString status = tasks + '/' + thread + "/status";
        const long long voluntary = statusField(status, "voluntary_ctxt_switches:");
        const long long involuntary = statusField(status, "nonvoluntary_ctxt_switches:");
        if (voluntary < 0 || involuntary < 0)
            continue;  // ended meanwhile
        total += voluntary + involuntary;
        // On Linux the main thread's id equals the process id.
        if (mainThread && thread == QString::number(pid))
            *mainThread = voluntary + involuntary;
    }
    return total;
}

double residentMegabytes(qint64 pid)
{
    const long long kilobytes = pid > 0 ? statusField(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:") : -1;
    return kilobytes < 0 ? -1 : double(kilobytes) / 1024;
}

double opensslChaChaPolyRate()
{
    QProcess openssl;
    openssl.start("openssl", {"speed", "-evp", "chacha20-poly1305", "-bytes", "1420", "-seconds", "2"});
    // This also returns false when the program cannot be started, so a machine without openssl
    // gives 0.
    if (!openssl.waitForFinished(30000))
        return 0;
    // The result line: "ChaCha20-Poly1305  123456.78k" (thousands of bytes per second).
    const QString output = QString::fromLatin1(openssl.readAllStandardOutput());
    // Multiline mode lets the anchors match at each line, which picks the result out of the other
    // output.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^ChaCha20-Poly1305\\s+([0-9.]+)k\\s*$"), QRegularExpression::MultilineOption
                                                                                  | QRegularExpression::CaseInsensitiveOption)
            .match(output);
    // Thousands of bytes become megabytes: 1500000.00k gives 1500.
    return match.hasMatch() ? match.captured(1).toDouble() / 1000.0 : 0;
}

}  // namespace bench
