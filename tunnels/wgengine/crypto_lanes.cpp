/*
 * Spreads a batch of work over the calling thread and helper threads started on first need. run()
 * fills in the batch fields, opens the batch and wakes the helpers; each lane then claims blocks
 * from next_ until none are left. Closing the batch and waiting for joined helpers to leave is
 * what lets run() return and the next batch reuse the fields.
 */
#include "crypto_lanes.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace wgengine {

CryptoLanes::CryptoLanes()
    : lanes_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLanes))
{
}

CryptoLanes::~CryptoLanes()
{
    stopping_.store(true);
    started_.advance();
    for (std::thread &helper : helpers_)
        helper.join();
}

void CryptoLanes::startHelpers()
{
    // Helpers take no signals: whatever the process directs at a thread belongs to the caller's.
    sigset_t all, previous;
    // New threads inherit their creator's mask, so signals are blocked just while the helpers are
    // created.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned lane = 1; lane < lanes_; ++lane)
        helpers_.emplace_back(&CryptoLanes::helperLoop, this, lane);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CryptoLanes::run(size_t count, bool spread, const Work &work)
{
    if (!spread || lanes_ == 1 || count < kMinSpread) {
        work(0, 0, count);
        return;
    }
    if (helpers_.empty())
        startHelpers();
    work_ = &work;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    const uint32_t number = uint32_t(batch_.load(std::memory_order_relaxed) >> 32) + 1;
    // The release pairs with the acquire in join(), so a helper that joins sees work_, count_ and
    // next_ of this batch.
    batch_.store(uint64_t(number) << 32 | kOpen, std::memory_order_release);
    started_.advance();
    takeBlocks(0);
    // Every block is taken; close the batch to late helpers and wait for those still at work.
    for (;;) {
        // Read before the batch word: if the last helper leaves in between, finished_ has already
        // moved and waitWhile returns without sleeping.
        const uint32_t seen = finished_.load();
        const uint64_t state = batch_.fetch_and(~kOpen, std::memory_order_acq_rel);
        if ((state & kWorking) == 0)
            break;
        finished_.waitWhile(seen);
    }
    work_ = nullptr;
}

void CryptoLanes::takeBlocks(unsigned lane)
{
    for (;;) {
        // Claims are unique without a lock. A count of 20 gives 0-8, 8-16 and 16-20; later claims
        // start past the end and stop their lane.
        const size_t begin = next_.fetch_add(kBlock, std::memory_order_relaxed);
        if (begin >= count_)
            return;
        (*work_)(lane, begin, std::min(begin + kBlock, count_));
    }
}

bool CryptoLanes::join(uint32_t number)
{
    uint64_t state = batch_.load(std::memory_order_acquire);
    do {
        if (uint32_t(state >> 32) != number || !(state & kOpen))
            return false;
    } while (!batch_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel));
    return true;
}

void CryptoLanes::leave()
{
    const uint64_t state = batch_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((state & kWorking) == 0 && !(state & kOpen))
        finished_.advance();
}

void CryptoLanes::helperLoop(unsigned lane)
{
    uint32_t seen = 0;
    for (;;) {
        started_.waitWhile(seen);
        if (stopping_.load())
            return;
        const uint32_t now = started_.load();
        if (now == seen)
            continue;  // woken early
        seen = now;
        // The batch it was woken for, or a later one: whichever is open now.
        if (!join(uint32_t(batch_.load(std::memory_order_acquire) >> 32)))
            continue;
        takeBlocks(lane);
        leave();
    }
}

}  // namespace wgengine
