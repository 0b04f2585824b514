#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Several threads sharing one device queue: they read from it one at a time, each then seals
// what it read on its own core, and they send in the order they read. One flow's packets thus
// leave in the order the device gave them, while the sealing of consecutive reads overlaps.
class QueueTurns {
public:
    enum class ReadTurn { Taken, Stopping, TimedOut };
    // Waits until no other thread reads: then the turn is the caller's (Taken). Stopping once
    // `stop` is set (and wakeAll() called); TimedOut after timeoutMs when that is not negative.
    ReadTurn awaitReadTurn(std::atomic<bool> const& stop, int timeoutMs = -1);
    // Ends the read turn. A read that produced something takes the next place in the send order,
    // returned; one that did not returns nothing to send (NoTicket).
    std::uint64_t endReadTurn(bool read);
    // Waits until every earlier ticket was sent (or stop); the caller sends, then endSendTurn().
    void awaitSendTurn(std::uint64_t ticket, std::atomic<bool> const& stop);
    void endSendTurn();
    // Wakes every waiting thread, so that one whose stop flag is set sees it.
    void wakeAll();

    // Reads that began while an earlier one was still being sealed or sent: how often the
    // queue's readers overlapped.
    std::uint64_t overlappedReads() const { return overlapped.load(std::memory_order_relaxed); }

    static constexpr std::uint64_t NoTicket = ~std::uint64_t(0);

private:
    std::mutex mutex;
    std::condition_variable readFree;
    std::condition_variable sendMoved;
    bool reading = false;
    std::uint64_t nextTicket = 0;
    std::uint64_t sendingTicket = 0;
    std::atomic<std::uint64_t> overlapped{0};
};

// One reader's place in the send order, from its read to the end of its send; passed on when it
// goes out of scope, however the reader left.
class SendTurn {
public:
    SendTurn(QueueTurns& turns, std::uint64_t ticket, std::atomic<bool> const& stop)
        : turns(turns), ticket(ticket), stop(stop)
    {
    }
    ~SendTurn() { turns.endSendTurn(); }
    SendTurn(SendTurn const&) = delete;
    SendTurn& operator=(SendTurn const&) = delete;

    // Waits until every earlier read was sent; false when stopping (nothing more to send).
    bool await()
    {
        turns.awaitSendTurn(ticket, stop);
        return !stop.load();
    }

private:
    QueueTurns& turns;
    std::uint64_t const ticket;
    std::atomic<bool> const& stop;
};

} // namespace platform
