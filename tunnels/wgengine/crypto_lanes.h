// A few helper threads that seal or open one batch of transport messages together with the
// calling thread. The batch is handed out in small blocks, so a helper that wakes late takes
// less of it and the caller never waits for one to start; each lane has its own cipher
// contexts, so the lanes share nothing but the batch. The caller keeps the counters in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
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

    unsigned lanes_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    // The current batch; helpers join it only while it is open.
    const Work *work_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    bool open_ = false;
    unsigned working_ = 0;
    unsigned long long generation_ = 0;
    bool stopping_ = false;
};

}  // namespace wgengine
