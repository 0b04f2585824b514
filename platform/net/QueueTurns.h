#pragma once

#include "PacketBatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

// Several threads sharing one device queue: they read from it one at a time, each then seals
// what it read on its own core, and they send in the order they read. One flow's packets thus
// leave in the order the device gave them, while the sealing of consecutive reads overlaps.
// A queue's readers send either in send turns (awaitSendTurn) or as parcels (deliver), not both.
class QueueTurns {
public:
    QueueTurns();
    QueueTurns(QueueTurns const&) = delete;
    QueueTurns& operator=(QueueTurns const&) = delete;
    static constexpr std::uint64_t NoTicket = ~std::uint64_t(0);

    // A reader's sealed datagrams on their way out, in the place its read took.
    class Parcel {
    public:
        std::uint64_t ticket = NoTicket;
        PacketView const* datagrams = nullptr;
        std::size_t count = 0;

    private:
        friend class QueueTurns;
        bool busy = false; // parked, or being sent; guarded by the turns' sendMutex
    };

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

    // Sends the parcel through `send` now when every earlier one went out and no reader is
    // sending, and after it each parcel parked behind it that comes next. Otherwise parks it: the
    // reader sending then sends it in its place. Either way it never waits, so a reader that
    // finished sealing early reads on instead of sleeping until the one before it has sent.
    // `send` gets every parcel in ticket order, empty ones too, and must not throw.
    template <class Send>
    void deliver(Parcel& parcel, Send&& send)
    {
        for (Parcel* next = claimSend(parcel); next != nullptr; next = sent(*next))
            send(*next);
    }
    // Waits until the parcel was sent (at once when it was never delivered): only then may its
    // datagrams' room be written again. Every ticket taken must be delivered, or this waits for good.
    void awaitSent(Parcel const& parcel);

    // Reads that began while an earlier one was still being sealed or sent: how often the
    // queue's readers overlapped.
    std::uint64_t overlappedReads() const { return overlapped.load(std::memory_order_relaxed); }

private:
    // The parcel's place is next and nobody sends: it is the caller's to send (returned). Else parked.
    Parcel* claimSend(Parcel& parcel);
    // The parcel went out; returns the parked one next in order, now the caller's to send, if any.
    Parcel* sent(Parcel& parcel);

    // The read turn and the send order each have their own lock, so that a reader ending its read
    // does not wait on one handing a parcel on, nor the other way round.
    std::mutex readMutex;
    std::condition_variable readFree;
    bool reading = false;
    std::uint64_t nextTicket = 0;

    std::mutex sendMutex;
    std::condition_variable sendMoved;
    std::condition_variable parcelSent;
    bool sending = false; // a reader sends parcels
    std::vector<Parcel*> parked;
    int sentWaiters = 0;
    // Changed under sendMutex; read without it only for overlappedReads().
    std::atomic<std::uint64_t> sendingTicket{0};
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
