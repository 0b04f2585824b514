// One pair of transport keys from a completed handshake, with its counters and replay window.
#pragma once

#include "crypto.h"
#include "replay_window.h"

namespace wgengine {

class Keypair {
public:
    Keypair(const Key &sendKey, const Key &receiveKey, uint32_t localIndex, uint32_t remoteIndex, Duration created);

    bool isValid() const { return sealer_.isValid() && opener_.isValid(); }
    uint32_t localIndex() const { return localIndex_; }
    Duration created() const { return created_; }
    uint64_t sendCounter() const { return sendCounter_; }

    bool canSend(Duration now) const;
    bool canReceive(Duration now) const { return now - created_ < kRejectAfterTime; }
    // True once this keypair has been used long enough that a new handshake should replace it.
    bool wantsRekey(Duration now) const;

    // Writes a transport message carrying the packet (empty for a keep-alive) into out, which
    // must hold transportSize(length) bytes.
    bool seal(uint8_t *out, const uint8_t *packet, size_t length);
    static size_t transportSize(size_t length) { return transport::kOverhead + transport::paddedLength(length); }

    // Decrypts a transport message whose header is already checked; out holds size - overhead
    // bytes. Accepts the counter only when the message authenticated.
    enum class OpenResult { Ok, Replayed, Forged };
    OpenResult open(uint8_t *out, const uint8_t *message, size_t size);

    // Share of the peer's packets on this keypair that never arrived, 0..1.
    float estimatedLoss() const;

private:
    crypto::AeadContext sealer_;
    crypto::AeadContext opener_;
    uint32_t localIndex_;
    uint32_t remoteIndex_;
    Duration created_;
    uint64_t sendCounter_ = 0;
    uint64_t receivedCount_ = 0;
    ReplayWindow replay_;
};

}  // namespace wgengine
