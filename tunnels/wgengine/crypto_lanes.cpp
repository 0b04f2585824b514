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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &helper : helpers_)
        helper.join();
}

void CryptoLanes::startHelpers()
{
    // Helpers take no signals: whatever the process directs at a thread belongs to the caller's.
    sigset_t all, previous;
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
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        open_ = true;
        ++generation_;
    }
    wake_.notify_all();
    takeBlocks(0);
    // Every block is taken; close the batch to late helpers and wait for those still at work.
    std::unique_lock lock(mutex_);
    open_ = false;
    finished_.wait(lock, [this] { return working_ == 0; });
    work_ = nullptr;
}

void CryptoLanes::takeBlocks(unsigned lane)
{
    for (;;) {
        const size_t begin = next_.fetch_add(kBlock, std::memory_order_relaxed);
        if (begin >= count_)
            return;
        (*work_)(lane, begin, std::min(begin + kBlock, count_));
    }
}

void CryptoLanes::helperLoop(unsigned lane)
{
    unsigned long long seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
            return;
        seen = generation_;
        if (!open_)
            continue;
        ++working_;
        lock.unlock();
        takeBlocks(lane);
        lock.lock();
        if (--working_ == 0 && !open_)
            finished_.notify_one();
    }
}

}  // namespace wgengine
