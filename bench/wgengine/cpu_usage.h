#pragma once

#include <QString>

namespace bench {

// User plus system CPU seconds a process (all its threads) has used so far, from /proc; -1 when
// it cannot be read.
double cpuSeconds(qint64 pid);

// Voluntary plus involuntary context switches of all a process's threads so far (each time a
// thread woke or was put aside), from /proc/PID/task/*/status; -1 when they cannot be read.
// Threads that ended before the call are not counted: sample a process whose threads stay.
// `mainThread`, when given, receives the main thread's share.
long long contextSwitches(qint64 pid, long long *mainThread = nullptr);

// Resident memory of a process in MB (VmRSS); -1 when unknown.
double residentMegabytes(qint64 pid);

// ChaCha20-Poly1305 on one core for 1420-byte packets, MB/s, from `openssl speed`; 0 when unknown.
double opensslChaChaPolyRate();

}  // namespace bench
