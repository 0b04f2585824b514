/*
 * Encrypts and decrypts transport messages in two ways that share one send counter and one replay
 * window. seal and open do the whole job on the keypair's own contexts. A batch instead takes its
 * counters first, works on a lane's contexts and then calls accept for the messages that
 * authenticated. Both ways end in sealWith and openWith, so the wire format is the same.
 */
#include "keypair.h"

#include <algorithm>

namespace wgengine {

Keypair::Keypair(const Key &sendKey, const Key &receiveKey, uint32_t localIndex, uint32_t remoteIndex,
                 Duration created, unsigned lanes)
    : sealer_(sendKey)
    , opener_(receiveKey)
    , localIndex_(localIndex)
    , remoteIndex_(remoteIndex)
    , created_(created)
{
    // Lanes repeat the same two keys, so the uniqueness of nonces rests on the shared send counter
    // and not on the lane.
    for (unsigned lane = 0; lane < lanes; ++lane) {
        laneSealers_.push_back(std::make_unique<crypto::AeadContext>(sendKey));
        laneOpeners_.push_back(std::make_unique<crypto::AeadContext>(receiveKey));
    }
}

bool Keypair::isValid() const
{
    const auto valid = [](const std::unique_ptr<crypto::AeadContext> &context) { return context->isValid(); };
    return sealer_.isValid() && opener_.isValid() && std::all_of(laneSealers_.begin(), laneSealers_.end(), valid)
        && std::all_of(laneOpeners_.begin(), laneOpeners_.end(), valid);
}

bool Keypair::canSend(Duration now) const
{
    // Both limits are exclusive: at an age of exactly 180 s the keypair no longer sends.
    return now - created_ < kRejectAfterTime && sendCounter_ < kRejectAfterMessages;
}

bool Keypair::wantsRekey(Duration now) const
{
    return now - created_ >= kRekeyAfterTime || sendCounter_ >= kRekeyAfterMessages;
}

void Keypair::writeTransportHeader(uint8_t *out, uint64_t counter) const
{
    writeHeader(out, MessageType::TransportData);
    storeLe32(out + transport::kReceiver, remoteIndex_);
    storeLe64(out + transport::kCounter, counter);
}

bool Keypair::sealWith(crypto::AeadContext &sealer, uint8_t *out, uint64_t counter, const uint8_t *packet,
                       size_t length) const
{
    writeTransportHeader(out, counter);
    return sealer.seal(out + transport::kPayload, counter, {packet, length}, transport::paddedLength(length));
}

bool Keypair::openWith(crypto::AeadContext &opener, uint8_t *out, const uint8_t *message, size_t size)
{
    // The size is unsigned and would wrap for a message shorter than the 16-byte header, so the
    // caller must have checked it. The bytes passed on include the tag.
    return opener.open(out, loadLe64(message + transport::kCounter),
                       {message + transport::kPayload, size - transport::kPayload});
}

bool Keypair::seal(uint8_t *out, const uint8_t *packet, size_t length)
{
    if (!sealWith(sealer_, out, sendCounter_, packet, length))
        return false;
    // A failed seal uses up no counter. The message limit is not tested here, unlike in
    // takeCounter; canSend covers it.
    ++sendCounter_;
    return true;
}

Keypair::OpenResult Keypair::open(uint8_t *out, const uint8_t *message, size_t size)
{
    const uint64_t counter = loadLe64(message + transport::kCounter);
    // A replay is refused before any decryption. The counter is recorded only after
    // authentication, or a forged one could push the window past genuine packets.
    if (!replay_.check(counter))
        return OpenResult::Replayed;
    if (!openWith(opener_, out, message, size))
        return OpenResult::Forged;
    accept(counter);
    return OpenResult::Ok;
}

bool Keypair::takeCounter(uint64_t &counter)
{
    if (sendCounter_ >= kRejectAfterMessages)
        return false;
    counter = sendCounter_++;
    return true;
}

bool Keypair::sealOnLane(unsigned lane, uint8_t *out, uint64_t counter, const uint8_t *packet, size_t length)
{
    return lane < laneSealers_.size() && sealWith(*laneSealers_[lane], out, counter, packet, length);
}

bool Keypair::openOnLane(unsigned lane, uint8_t *out, const uint8_t *message, size_t size)
{
    return lane < laneOpeners_.size() && openWith(*laneOpeners_[lane], out, message, size);
}

bool Keypair::accept(uint64_t counter)
{
    // Lanes can open two copies of a message after both passed mayAccept, so the check is repeated
    // here and the second copy gets false.
    if (!replay_.check(counter))
        return false;
    replay_.accept(counter);
    ++receivedCount_;
    return true;
}

float Keypair::estimatedLoss() const
{
    // Without this an unused keypair would report a total loss, as expected would be 1 with 0
    // received.
    if (receivedCount_ == 0)
        return 0.0f;
    // Counters start at 0, so a greatest of 99 means 100 packets sent; 90 received then give a
    // loss of 0.1.
    const double expected = double(replay_.greatest()) + 1.0;
    const double loss = 1.0 - double(receivedCount_) / expected;
    return loss < 0.0 ? 0.0f : float(loss);
}

}  // namespace wgengine
