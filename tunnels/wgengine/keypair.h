// One pair of transport keys from a completed handshake, with its counters and replay window.
#pragma once

#include "crypto.h"
#include "replay_window.h"

#include <memory>
#include <vector>

namespace wgengine {

class Keypair {
public:
    // `lanes` extra cipher contexts per direction let that many threads seal or open at once.
    Keypair(const Key &sendKey, const Key &receiveKey, uint32_t localIndex, uint32_t remoteIndex, Duration created,
            unsigned lanes = 0);

    bool isValid() const;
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

    // The steps of seal and open for a batch spread over lanes. The counter steps need the
    // caller's lock; sealing and opening on a lane need only that no other thread uses the lane.
    // takeCounter is false once the keypair may send no more.
    bool takeCounter(uint64_t &counter);
    bool sealOnLane(unsigned lane, uint8_t *out, uint64_t counter, const uint8_t *packet, size_t length);
    bool mayAccept(uint64_t counter) const { return replay_.check(counter); }
    bool openOnLane(unsigned lane, uint8_t *out, const uint8_t *message, size_t size);
    // Accepts the counter of a message that authenticated; false when it was accepted before.
    bool accept(uint64_t counter);

    // Share of the peer's packets on this keypair that never arrived, 0..1.
    float estimatedLoss() const;

private:
    void writeTransportHeader(uint8_t *out, uint64_t counter) const;
    // Sealing and opening with a given context: the keypair's own under the caller's lock, or a lane's.
    bool sealWith(crypto::AeadContext &sealer, uint8_t *out, uint64_t counter, const uint8_t *packet,
                  size_t length) const;
    static bool openWith(crypto::AeadContext &opener, uint8_t *out, const uint8_t *message, size_t size);

    crypto::AeadContext sealer_;
    crypto::AeadContext opener_;
    std::vector<std::unique_ptr<crypto::AeadContext>> laneSealers_;
    std::vector<std::unique_ptr<crypto::AeadContext>> laneOpeners_;
    uint32_t localIndex_;
    uint32_t remoteIndex_;
    Duration created_;
    uint64_t sendCounter_ = 0;
    uint64_t receivedCount_ = 0;
    ReplayWindow replay_;
};

}  // namespace wgengine
