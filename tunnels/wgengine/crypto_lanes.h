// A few helper threads that seal or open one batch of transport messages together with the
// calling thread. The batch is handed out in small blocks, so a helper that wakes late takes
// less of it and the caller never waits for one to start; each lane has its own cipher
// contexts, so the lanes share nothing but the batch. The caller keeps the counters in order.
#pragma once

#include "futex_word.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace wgengine {

class CryptoLanes {
public:
    // Most lanes a batch is ever spread over, the calling thread included.
    static constexpr unsigned kMaxLanes = 3;
    // Messages taken at a time; a batch smaller than two blocks stays on the calling thread.
    static constexpr size_t kBlock = 8;
    static constexpr size_t kMinSpread = 2 * kBlock;

    using Work = std::function<void(unsigned lane, size_t begin, size_t end)>;

    // One lane per available core up to kMaxLanes; the helper threads start with the first
    // batch large enough to need them.
    CryptoLanes();
    ~CryptoLanes();
    CryptoLanes(const CryptoLanes &) = delete;
    CryptoLanes &operator=(const CryptoLanes &) = delete;

    unsigned lanes() const { return lanes_; }

    // Calls work(lane, begin, end) for blocks covering [0, count) exactly once, on the calling
    // thread (lane 0) and, when `spread`, on the helpers; returns when all are done. One caller
    // at a time.
    void run(size_t count, bool spread, const Work &work);

private:
    void startHelpers();
    void helperLoop(unsigned lane);
    void takeBlocks(unsigned lane);

    // The batch word: its number in the high half, then whether it is open, then how many
    // helpers work on it. A helper joins only the batch it was woken for, and only while it is
    // open, in one compare-and-swap; so no lock is taken per batch, by the caller or a helper.
    static constexpr uint64_t kOpen = uint64_t(1) << 31;
    static constexpr uint64_t kWorking = kOpen - 1;
    bool join(uint32_t batch);
    void leave();

    unsigned lanes_;
    std::vector<std::thread> helpers_;
    // The current batch, written before it opens and left alone until every helper left it.
    const Work *work_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<uint64_t> batch_{0};
    FutexWord started_;   // advanced when a batch opens, and to stop
    FutexWord finished_;  // advanced when the last helper leaves a closed batch
    std::atomic<bool> stopping_{false};
};

}  // namespace wgengine
