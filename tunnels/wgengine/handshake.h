// Noise IKpsk2 as the initiator: builds the initiation and consumes the responder's answer.
#pragma once

#include "identity.h"

namespace wgengine {

// The transport keys a handshake yields, from the initiator's point of view.
struct SessionKeys {
    Key sendKey;
    Key receiveKey;
    uint32_t remoteIndex = 0;
};

class InitiatorHandshake {
public:
    explicit InitiatorHandshake(const Identity &identity) : identity_(identity) {}

    // Writes the initiation without its MACs (initiation::kMac1 bytes) and keeps the state for the
    // answer. The previous pending handshake, if any, is replaced.
    bool createInitiation(uint8_t *out, uint32_t localIndex, Duration realtime);
    // Checks and consumes a response whose size, type and MACs are already verified. Changes
    // nothing when it fails; on success the handshake is no longer pending.
    bool consumeResponse(const uint8_t *message, SessionKeys &keys);

    bool isPending() const { return pending_; }
    uint32_t localIndex() const { return localIndex_; }
    void clear();

    // TAI64N of a wall-clock time, strictly increasing across all handshakes of the process so that
    // a peer never sees an initiation as a replay, also when a tunnel is made again with the same keys.
    static void nextTimestamp(uint8_t out[kTimestampSize], Duration realtime);

private:
    const Identity &identity_;
    bool pending_ = false;
    uint32_t localIndex_ = 0;
    Key ephemeralPrivate_;
    Key chainingKey_;
    Hash hash_;
};

}  // namespace wgengine
