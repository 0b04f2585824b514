#pragma once

#include <QtGlobal>

#include <map>
#include <vector>

namespace bench {

// Where the cores went over one measured interval: is a tunnel bound by one of its threads, by
// waiting for a core, or by the machine having none left?

// One process over the interval. Waiting and busiest are of the threads that lived through it.
struct ProcessUse {
    double cores = -1;    // CPU time of all its threads over the interval, in cores; -1: not watched
    double waiting = 0;   // time its threads were runnable but waited for a core, in cores
    double busiest = 0;   // its busiest thread's running time, in cores (1: one thread never off a core)
};

struct CoreUse {
    double machineBusy = -1;  // cores busy (all processes and the kernel) from /proc/stat; -1: unknown
    double softirq = 0;       // of those, in softirq
    double pressure = -1;     // share of the time some runnable task waited for a core (PSI "some"), %
    ProcessUse client, peer, ends;  // ends: the bench's own TCP senders and receivers
};

// The running and waiting nanoseconds of each thread of a process, by thread id.
struct ThreadTimes {
    unsigned long long run = 0;
    unsigned long long wait = 0;
};
struct ProcessTimes {
    double cpuSeconds = -1;  // of the whole process, threads that ended included
    std::map<qint64, ThreadTimes> threads;
};

// A snapshot of the machine and of the watched processes; pid 0 is not watched.
class CoreSnapshot {
public:
    static CoreSnapshot take(const std::vector<qint64> &pids);

    // From `before` to this snapshot; the processes in the order they were watched, padded with
    // unwatched entries.
    CoreUse since(const CoreSnapshot &before) const;

private:
    long long nanoseconds = 0;
    std::vector<unsigned long long> stat;  // the "cpu" line of /proc/stat, in clock ticks
    long long pressureMicroseconds = -1;
    std::vector<ProcessTimes> processes;
};

}  // namespace bench
