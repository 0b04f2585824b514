#include "QueueTurns.h"

#include <pthread.h>

namespace platform {

namespace {

// Both locks are held for a few instructions, by readers on other cores: taking one spins a
// little before it sleeps (glibc's adaptive kind), since a futex sleep and wake-up cost far more
// than the wait.
void spinBeforeSleeping(std::mutex& mutex)
{
    pthread_mutexattr_t kind;
    pthread_mutexattr_init(&kind);
    pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mutex.native_handle(), &kind);
    pthread_mutexattr_destroy(&kind);
}

} // namespace

QueueTurns::QueueTurns()
{
    spinBeforeSleeping(readMutex);
    spinBeforeSleeping(sendMutex);
}

QueueTurns::ReadTurn QueueTurns::awaitReadTurn(std::atomic<bool> const& stop, int timeoutMs)
{
    std::unique_lock lock(readMutex);
    auto const free = [&] { return !reading || stop.load(); };
    if (timeoutMs < 0)
        readFree.wait(lock, free);
    else if (!readFree.wait_for(lock, std::chrono::milliseconds(timeoutMs), free))
        return ReadTurn::TimedOut;
    if (stop.load())
        return ReadTurn::Stopping;
    reading = true;
    return ReadTurn::Taken;
}

std::uint64_t QueueTurns::endReadTurn(bool read)
{
    std::uint64_t ticket = NoTicket;
    {
        std::lock_guard lock(readMutex);
        reading = false;
        if (read) {
            if (nextTicket != sendingTicket.load(std::memory_order_relaxed))
                overlapped.fetch_add(1, std::memory_order_relaxed);
            ticket = nextTicket++;
        }
    }
    readFree.notify_one();
    return ticket;
}

void QueueTurns::awaitSendTurn(std::uint64_t ticket, std::atomic<bool> const& stop)
{
    std::unique_lock lock(sendMutex);
    sendMoved.wait(lock, [&] { return sendingTicket.load(std::memory_order_relaxed) == ticket || stop.load(); });
}

void QueueTurns::endSendTurn()
{
    {
        std::lock_guard lock(sendMutex);
        sendingTicket.fetch_add(1, std::memory_order_relaxed);
    }
    sendMoved.notify_all();
}

QueueTurns::Parcel* QueueTurns::claimSend(Parcel& parcel)
{
    std::lock_guard lock(sendMutex);
    parcel.busy = true;
    if (!sending && parcel.ticket == sendingTicket.load(std::memory_order_relaxed)) {
        sending = true;
        return &parcel;
    }
    parked.push_back(&parcel);
    return nullptr;
}

QueueTurns::Parcel* QueueTurns::sent(Parcel& parcel)
{
    Parcel* next = nullptr;
    bool wake = false;
    {
        std::lock_guard lock(sendMutex);
        // Once not busy, the parcel may be its owner's again at once: not touched after this.
        parcel.busy = false;
        wake = sentWaiters > 0;
        std::uint64_t const nextTicketToSend = sendingTicket.fetch_add(1, std::memory_order_relaxed) + 1;
        for (auto it = parked.begin(); it != parked.end(); ++it) {
            if ((*it)->ticket == nextTicketToSend) {
                next = *it;
                parked.erase(it);
                break;
            }
        }
        sending = next != nullptr;
    }
    if (wake)
        parcelSent.notify_all();
    return next;
}

void QueueTurns::awaitSent(Parcel const& parcel)
{
    std::unique_lock lock(sendMutex);
    if (!parcel.busy)
        return;
    ++sentWaiters;
    parcelSent.wait(lock, [&] { return !parcel.busy; });
    --sentWaiters;
}

void QueueTurns::wakeAll()
{
    {
        // Taken so that a waiter between its check and its sleep cannot miss the wake-up.
        std::scoped_lock lock(readMutex, sendMutex);
    }
    readFree.notify_all();
    sendMoved.notify_all();
}

} // namespace platform
