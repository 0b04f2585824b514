/*
 * Measures where processor time goes by subtracting two snapshots of running totals. take() stamps
 * the monotonic clock, then reads the machine's totals and the counters of the given processes;
 * since() turns the differences into cores by dividing by the elapsed seconds. Both snapshots must
 * be taken with the same pid list, because processes are paired by position. A source that cannot
 * be read leaves its defaults in the result and does not stop the rest.
 */
#include "core_use.h"

#include "cpu_usage.h"

#include <QDir>
#include <QFile>

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The aggregate line of /proc/stat: user nice system idle iowait irq softirq steal ...
std::vector<unsigned long long> cpuLine()
{
    const QByteArray text = readAll(QStringLiteral("/proc/stat"));
    std::vector<unsigned long long> fields;
    const QList<QByteArray> words = text.left(text.indexOf('\n')).simplified().split(' ');
    // An unreadable file gives an empty first word, so it ends here too and the caller gets an
    // empty vector.
    if (words.value(0) != "cpu")
        return fields;
    // The label is skipped, so index 0 is user time and the indices in since() count from there.
    for (qsizetype i = 1; i < words.size(); ++i)
        fields.push_back(words[i].toULongLong());
    return fields;
}

// The "some" line's total of /proc/pressure/cpu: microseconds some task waited for a core.
long long cpuPressure()
{
    const QByteArray text = readAll(QStringLiteral("/proc/pressure/cpu"));
    // The "some" line comes first, so the first "total=" is its own; its digits start six
    // characters on and run to the line's end.
    const qsizetype at = text.startsWith("some") ? text.indexOf("total=") : -1;
    return at < 0 ? -1 : text.mid(at + 6, text.indexOf('\n', at) - at - 6).toLongLong();
}

ProcessTimes processTimes(qint64 pid)
{
    ProcessTimes times;
    if (pid <= 0)
        return times;
    times.cpuSeconds = cpuSeconds(pid);
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // "running-ns waiting-ns timeslices"
        const QList<QByteArray> fields = readAll(tasks + '/' + thread + "/schedstat").simplified().split(' ');
        // A thread that ended after the listing reads as empty, which splits into a single field,
        // and is left out.
        if (fields.size() >= 2)
            times.threads[thread.toLongLong()] = {fields[0].toULongLong(), fields[1].toULongLong()};
    }
    return times;
}

ProcessUse processUse(const ProcessTimes &before, const ProcessTimes &after, double seconds)
{
    ProcessUse use;
    if (before.cpuSeconds < 0 || after.cpuSeconds < 0 || seconds <= 0)
        return use;
    // For example, 10 s before and 13 s after, 2 s apart, are 1.5 cores.
    use.cores = (after.cpuSeconds - before.cpuSeconds) / seconds;
    for (const auto &[thread, now] : after.threads) {
        // A thread that started within the interval counts from zero; one that ended is not seen.
        const auto earlier = before.threads.find(thread);
        const ThreadTimes then = earlier == before.threads.end() ? ThreadTimes{} : earlier->second;
        // The counters are unsigned: taking the smaller one off gives 0 instead of a huge wrapped
        // number should a total have gone down, as when a thread id is reused.
        const double running = double(now.run - std::min(now.run, then.run)) / 1e9 / seconds;
        use.waiting += double(now.wait - std::min(now.wait, then.wait)) / 1e9 / seconds;
        use.busiest = std::max(use.busiest, running);
    }
    return use;
}

}  // namespace

CoreSnapshot CoreSnapshot::take(const std::vector<qint64> &pids)
{
    CoreSnapshot snapshot;
    snapshot.nanoseconds = monotonicNanoseconds();
    snapshot.stat = cpuLine();
    snapshot.pressureMicroseconds = cpuPressure();
    for (const qint64 pid : pids)
        snapshot.processes.push_back(processTimes(pid));
    return snapshot;
}

CoreUse CoreSnapshot::since(const CoreSnapshot &before) const
{
    CoreUse use;
    const double seconds = double(nanoseconds - before.nanoseconds) / 1e9;
    if (seconds <= 0)
        return use;
    constexpr size_t Idle = 3, IoWait = 4, SoftIrq = 6, Steal = 7;
    // Older or shorter lines without a steal field leave machineBusy at -1.
    if (stat.size() > Steal && before.stat.size() > Steal) {
        const auto delta = [&](size_t field) { return double(stat[field] - before.stat[field]); };
        double total = 0;
        // The sum stops at steal because the guest times after it are already counted in user and
        // nice.
        for (size_t field = 0; field <= Steal; ++field)
            total += delta(field);
        const double ticksPerSecond = double(::sysconf(_SC_CLK_TCK));
        // Ticks become cores: at 100 ticks per second, 600 busy ticks over 2 s are 3 cores.
        use.machineBusy = (total - delta(Idle) - delta(IoWait) - delta(Steal)) / ticksPerSecond / seconds;
        use.softirq = delta(SoftIrq) / ticksPerSecond / seconds;
    }
    // Microseconds over 1e4 and the seconds give per cent: 500,000 over 2 s is 25.
    if (pressureMicroseconds >= 0 && before.pressureMicroseconds >= 0)
        use.pressure = double(pressureMicroseconds - before.pressureMicroseconds) / 1e4 / seconds;
    // This order fixes what each position of take()'s pid list means; missing positions stay
    // unwatched and further ones are ignored.
    ProcessUse *const watched[] = {&use.client, &use.peer, &use.ends};
    for (size_t i = 0; i < std::size(watched) && i < processes.size() && i < before.processes.size(); ++i)
        *watched[i] = processUse(before.processes[i], processes[i], seconds);
    return use;
}

}  // namespace bench
