/*
 * Checks that destroying an InterruptibleThread ends its worker within a second, whether the
 * worker sleeps in a system call, has missed a wake-up, has thrown or has already returned. Each
 * test runs one member function of Owner as the thread body, waits for an atomic flag that the
 * worker side raises, then resets the thread and times it. The signal handler is installed once,
 * before the first worker, and counts wake-ups in a global that is not reset between tests. The
 * sleeps last 30 seconds, so a stop that merely waited them out would fail the time limit.
 */
#include "InterruptibleThread.h"
#include "ThreadState.h"
#include "TimeScale.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTest>

#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>
#include <stdexcept>

Q_LOGGING_CATEGORY(kavroThreadTest, "kavroThreadTest", QtDebugMsg)

namespace {

std::atomic<int> wakeSignals{0};

// Having a handler is what matters: an ignored signal would not interrupt nanosleep, whereas a
// handled one makes it return with EINTR.
void countWakeSignal(int)
{
    wakeSignals.fetch_add(1);
}

// Sleeps up to the given seconds; returns early only when a signal interrupts the sleep.
void sleepUnlessInterrupted(int seconds)
{
    // There is no retry with the remaining time. Such a loop would sleep to the end in spite of
    // the signal, and the caller would not get back to its stop flag.
    timespec remaining{seconds, 0};
    nanosleep(&remaining, &remaining);
}

// A worker owner as the tunnels are: bodies are member functions, failures raise a flag.
struct Owner {
    // Atomic because the worker side writes these while the test thread polls them.
    std::atomic<bool> failed{false};
    std::atomic<bool> started{false};
    std::atomic<int> passes{0};
    std::atomic<pid_t> thread{0};

    // An interrupted sleep leads back to the `stop` check. A signal that came before `stop` was
    // set would only start another 30-second pass.
    void sleepingLoop(std::atomic<bool>& stop)
    {
        InterruptibleThread::prepareThread(kavroThreadTest());
        started = true;
        while (!stop.load()) {
            ++passes;
            sleepUnlessInterrupted(30);
        }
    }

    // Looks at `stop` and only then blocks: the wake-up that was meant for it has come and gone
    // by the time it sleeps, the lost wake-up that a single signal cannot cure.
    void missesFirstWakeUp(std::atomic<bool>& stop)
    {
        InterruptibleThread::prepareThread(kavroThreadTest());
        // The count is taken before `started` is raised, since the test may stop the worker from
        // that moment on. Taken later, it could already include the first wake-up.
        const int before = wakeSignals.load();
        started = true;
        while (!stop.load() || wakeSignals.load() == before)
            std::this_thread::yield();
        // Both conditions have been met by now, so only a further signal can end this sleep early.
        sleepUnlessInterrupted(30);
    }

    // The throwing bodies never raise `started`, so their test waits for `failed` instead.
    void throwsStandard(std::atomic<bool>&) { throw std::runtime_error("tunnel read failed"); }
    void throwsUnknown(std::atomic<bool>&) { throw 42; }
    void returnsAtOnce(std::atomic<bool>&)
    {
        // Stored before `started`, so a test that has seen the flag reads a valid thread id.
        thread = lab::currentThreadId();
        started = true;
    }

    void onFailure() { failed = true; }
};

// Returns the outcome instead of asserting, as a QVERIFY in here would leave only this helper and
// let the test run on.
bool waitFor(const std::atomic<bool>& flag)
{
    return lab::waitUntil([&] { return flag.load(); });
}

} // namespace

class InterruptibleThreadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        InterruptibleThread::prepareSignals(countWakeSignal, kavroThreadTest());
    }

    void stopsAWorkerBlockedInASystemCall()
    {
        // Declared before the worker, so that an early return from a failed QVERIFY destroys the
        // thread first, while the owner it uses still exists.
        Owner owner;
        auto worker = std::make_unique<InterruptibleThread>(&Owner::sleepingLoop, &owner, &Owner::onFailure,
                                                            kavroThreadTest);
        QVERIFY(waitFor(owner.started));
        // `started` is raised ahead of the loop. The pass count shows that the worker is past the
        // `stop` check and about to sleep.
        QTRY_COMPARE(owner.passes.load(), 1);

        QElapsedTimer timer;
        timer.start();
        worker.reset();
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!owner.failed);
    }

    void repeatsTheWakeUpWhenTheFirstIsLost()
    {
        Owner owner;
        auto worker = std::make_unique<InterruptibleThread>(&Owner::missesFirstWakeUp, &owner, &Owner::onFailure,
                                                            kavroThreadTest);
        QVERIFY(waitFor(owner.started));

        QElapsedTimer timer;
        timer.start();
        worker.reset();
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }

    void exceptionEndsOnlyTheWorker_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QString>("logged");
        QTest::newRow("std::exception") << true << "Unhandled exception in thread tunnel read failed";
        QTest::newRow("anything else") << false << "Unhandled unknown exception in thread";
    }

    void exceptionEndsOnlyTheWorker()
    {
        QFETCH(bool, standard);
        QFETCH(QString, logged);
        // Registered before the worker exists, since it may log at once. The text has to match in
        // full, and the test fails if the message never comes.
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(logged));
        Owner owner;
        auto worker = std::make_unique<InterruptibleThread>(standard ? &Owner::throwsStandard : &Owner::throwsUnknown,
                                                            &owner, &Owner::onFailure, kavroThreadTest);
        // An exception that escaped a thread's function would terminate the whole process, so
        // getting here already shows that it was caught.
        QVERIFY(waitFor(owner.failed));
        QElapsedTimer timer;
        timer.start();
        worker.reset();
        QVERIFY(timer.elapsed() < 1000);
    }

    void stopsAWorkerThatHasAlreadyReturned()
    {
        Owner owner;
        auto worker = std::make_unique<InterruptibleThread>(&Owner::returnsAtOnce, &owner, &Owner::onFailure,
                                                            kavroThreadTest);
        QVERIFY(waitFor(owner.started));
        // `started` is raised shortly before the body returns. Waiting for the thread itself to
        // end makes reset() meet a worker that has nothing left to wake.
        QVERIFY(lab::waitUntil([&owner] { return lab::threadEnded(owner.thread); }));
        QElapsedTimer timer;
        timer.start();
        worker.reset();
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(!owner.failed);
    }
};

QTEST_GUILESS_MAIN(InterruptibleThreadTest)
#include "test_interruptible_thread.moc"
