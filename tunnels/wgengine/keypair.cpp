#include "keypair.h"

namespace wgengine {

Keypair::Keypair(const Key &sendKey, const Key &receiveKey, uint32_t localIndex, uint32_t remoteIndex,
                 Duration created)
    : sealer_(sendKey, crypto::AeadContext::Direction::Seal)
    , opener_(receiveKey, crypto::AeadContext::Direction::Open)
    , localIndex_(localIndex)
    , remoteIndex_(remoteIndex)
    , created_(created)
{
}

bool Keypair::canSend(Duration now) const
{
    return now - created_ < kRejectAfterTime && sendCounter_ < kRejectAfterMessages;
}

bool Keypair::wantsRekey(Duration now) const
{
    return now - created_ >= kRekeyAfterTime || sendCounter_ >= kRekeyAfterMessages;
}

bool Keypair::seal(uint8_t *out, const uint8_t *packet, size_t length)
{
    writeHeader(out, MessageType::TransportData);
    storeLe32(out + transport::kReceiver, remoteIndex_);
    storeLe64(out + transport::kCounter, sendCounter_);
    if (!sealer_.seal(out + transport::kPayload, sendCounter_, {packet, length}, transport::paddedLength(length)))
        return false;
    ++sendCounter_;
    return true;
}

Keypair::OpenResult Keypair::open(uint8_t *out, const uint8_t *message, size_t size)
{
    const uint64_t counter = loadLe64(message + transport::kCounter);
    if (!replay_.check(counter))
        return OpenResult::Replayed;
    if (!opener_.open(out, counter, {message + transport::kPayload, size - transport::kPayload}))
        return OpenResult::Forged;
    replay_.accept(counter);
    ++receivedCount_;
    return OpenResult::Ok;
}

float Keypair::estimatedLoss() const
{
    if (receivedCount_ == 0)
        return 0.0f;
    const double expected = double(replay_.greatest()) + 1.0;
    const double loss = 1.0 - double(receivedCount_) / expected;
    return loss < 0.0 ? 0.0f : float(loss);
}

}  // namespace wgengine
