/*
 * Runs a body on a worker thread and ends it on destruction, even while it blocks in a system
 * call. The constructor starts threadTrampoline, which runs the body, passes a failure to the
 * callback and then marks the thread finished. The destructor sets the stop flag and signals until
 * that mark appears, then joins. The mutex guards the finished mark; the stop flag is atomic and
 * needs no lock.
 */
#include "InterruptibleThread.h"

#include "OsSpecific.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <system_error>

namespace {

[[noreturn]] void fatal(const QLoggingCategory& category, const char* format, int value)
{
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO, category.categoryName()).fatal(format, value);
    std::abort();
}

// How long the stop waits for the worker after each wake-up signal before sending another.
constexpr std::chrono::milliseconds WakeRepeatInterval{50};

} // namespace

void threadTrampoline(InterruptibleThread* self, std::function<void(std::atomic<bool>&)> body,
                      std::function<void()> onFailure, InterruptibleThread::LogCategory category)
{
    bool failed = false;
    try {
        body(self->stop);
    } catch (const std::exception& error) {
        qCCritical(category) << "Unhandled exception in thread" << error.what();
        failed = true;
    } catch (...) {
        qCCritical(category) << "Unhandled unknown exception in thread";
        failed = true;
    }
    if (failed) {
        // The callback may throw too; an exception leaving the thread function would end the
        // process.
        try {
            onFailure();
        } catch (...) {
            qCCritical(category) << "Unhandled unknown exception in thread";
        }
    }
    // Reached after a failure too; without the mark the destructor would keep signalling.
    self->markFinished();
}

InterruptibleThread::InterruptibleThread(std::function<void(std::atomic<bool>&)> body,
                                         std::function<void()> onFailure, LogCategory category)
{
    stop.store(false);
    try {
        thread = std::thread(threadTrampoline, this, std::move(body), std::move(onFailure), category);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

InterruptibleThread::~InterruptibleThread()
{
    // Nothing is left to stop when the public thread member was already joined or moved from.
    if (!thread.joinable())
        return;
    // Set before the first signal, so a worker woken by it already sees the request.
    stop.exchange(true);
    for (;;) {
        const int result = ::pthread_kill(thread.native_handle(), SIGUSR1);
        if (result == ESRCH) {
            qCWarning(kavroCommon) << "pthread_kill returned ESRCH error";
            break;
        }
        if (result != 0)
            std::terminate();
        if (waitFinished(WakeRepeatInterval))
            break;
    }
    thread.join();
}

void InterruptibleThread::markFinished()
{
    {
        const std::lock_guard lock(finishedMutex);
        finished = true;
    }
    finishedChanged.notify_all();
}

bool InterruptibleThread::waitFinished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(finishedMutex);
    // The predicate catches a finish that came before the wait and ignores spurious wake-ups; on
    // timeout the result is false.
    return finishedChanged.wait_for(lock, timeout, [this] { return finished; });
}

void InterruptibleThread::prepareSignals(void (*onWake)(int), const QLoggingCategory& category)
{
    struct sigaction wake {};
    wake.sa_handler = onWake;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    if (::sigaction(SIGUSR1, &wake, nullptr) != 0)
        fatal(category, "sigaction error. errno = %d", errno);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
        fatal(category, "sigaction error. errno = %d", errno);
}

void InterruptibleThread::prepareThread(const QLoggingCategory& category)
{
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    // A thread inherits its creator's signal mask, so SIGUSR1 may start out blocked. The call
    // returns its error instead of setting errno.
    const int result = ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    if (result != 0)
        fatal(category, "pthread_sigmask error. errrno = %d", result);
}
