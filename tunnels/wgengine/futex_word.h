// A 32-bit word threads sleep on until it changes, through the kernel's futex directly: a wake
// costs a system call only when somebody sleeps, and a waiter takes no lock on waking.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wgengine {

class FutexWord {
public:
    uint32_t load() const { return word_.load(std::memory_order_acquire); }

    // Sleeps while the word still holds `seen`; may return early (a signal, a stale wake).
    void waitWhile(uint32_t seen)
    {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (word_.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Changes the word, then wakes every sleeper, if any.
    void advance()
    {
        word_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the kernel reads the word itself");
    std::atomic<uint32_t> word_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace wgengine
