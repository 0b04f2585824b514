#pragma once

#include <QLoggingCategory>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A worker thread that blocks in system calls and is stopped by its owner: the stop flag is set,
// the thread is sent SIGUSR1 (whose handler does nothing and does not restart calls, so the
// blocking call returns with EINTR) and joined. The owner installs that handler first
// (prepareSignals) and each worker body unblocks the signal first (prepareThread).
class InterruptibleThread {
public:
    using LogCategory = const QLoggingCategory& (*)();

    // Starts owner->body(stop) on a new thread. An exception leaving the body is logged at
    // critical level in the owner's category, then owner->onFailure() runs and the thread ends.
    // Throws std::system_error "thread constructor failed" when no thread can be created.
    template <typename Owner>
    InterruptibleThread(void (Owner::*body)(std::atomic<bool>&), Owner* owner,
                        void (Owner::*onFailure)(), LogCategory category)
        : InterruptibleThread(
              [owner, body](std::atomic<bool>& stopFlag) { (owner->*body)(stopFlag); },
              [owner, onFailure] {
                  if (onFailure)
                      (owner->*onFailure)();
              },
              category)
    {
    }

    InterruptibleThread(std::function<void(std::atomic<bool>&)> body, std::function<void()> onFailure,
                        LogCategory category);

    // Stops and joins the worker.
    ~InterruptibleThread();

    InterruptibleThread(const InterruptibleThread&) = delete;
    InterruptibleThread& operator=(const InterruptibleThread&) = delete;

    // SIGUSR1 to the given do-nothing handler without SA_RESTART, SIGPIPE ignored; process-wide.
    // Run on the main thread before the first worker starts.
    static void prepareSignals(void (*onWake)(int), const QLoggingCategory& category);
    // Unblocks SIGUSR1 for the calling worker; the first step of every worker body.
    static void prepareThread(const QLoggingCategory& category);

    std::atomic<bool> stop{false};

private:
    friend void threadTrampoline(InterruptibleThread* self, std::function<void(std::atomic<bool>&)> body,
                                 std::function<void()> onFailure, LogCategory category);
    void markFinished();
    bool waitFinished(std::chrono::milliseconds timeout);

    // A wake-up sent between the worker's look at `stop` and its blocking call is lost; the stop
    // therefore repeats the signal until the worker reports that its body has returned.
    std::mutex finishedMutex;
    std::condition_variable finishedChanged;
    bool finished = false;

public:
    std::thread thread;
};
