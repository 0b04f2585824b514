#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// What the kernel says of a thread of this process, for tests that wait for a worker to block or
// to end rather than for a while.
namespace lab {

// The calling thread's kernel id.
inline pid_t currentThreadId()
{
    return pid_t(::syscall(SYS_gettid));
}

inline QString threadFolder(pid_t thread)
{
    return QStringLiteral("/proc/self/task/%1").arg(thread);
}

// True once the thread has ended.
inline bool threadEnded(pid_t thread)
{
    return !QFileInfo::exists(threadFolder(thread));
}

// True while the thread sleeps in the kernel: in a blocking call or a wait.
inline bool threadSleeps(pid_t thread)
{
    QFile stat(threadFolder(thread) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) == "S";
}

} // namespace lab
