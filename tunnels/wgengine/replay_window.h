// Sliding window over received transport counters: each counter is accepted once, and counters
// too far behind the greatest one are refused.
#pragma once

#include "protocol_constants.h"

#include <array>
#include <cstdint>

namespace wgengine {

class ReplayWindow {
public:
    // Counters this far behind the greatest accepted one are still judged individually.
    static constexpr uint64_t kWindow = kReplayWindowSize - 64;

    // True when the counter may be accepted; changes nothing.
    bool check(uint64_t counter) const;
    // Call after the packet with this counter authenticated.
    void accept(uint64_t counter);

    uint64_t greatest() const { return greatest_; }

private:
    static constexpr uint64_t kWords = kReplayWindowSize / 64;
    std::array<uint64_t, kWords> bits_{};
    uint64_t greatest_ = 0;
};

}  // namespace wgengine
