// The protocol's timers. The tunnel reports what happened through the hooks; only this class
// decides which deadline that arms or clears, and what a tick is due to do.
#pragma once

#include "protocol_constants.h"

#include <optional>

namespace wgengine {

class Timers {
public:
    Timers(uint16_t persistentKeepaliveSeconds, Duration now);

    // Call after sending an initiation; a new attempt restarts the REKEY_ATTEMPT_TIME budget.
    void handshakeInitiated(Duration now, bool newAttempt, Duration retryJitter);
    // Call after a response completed the handshake and its keys are in use.
    void handshakeComplete(Duration now);
    // Call after retrying for REKEY_ATTEMPT_TIME without an answer.
    void handshakeAbandoned(Duration now);
    // Call after the keys were erased.
    void keysErased();
    // Call after sending any datagram to the peer.
    void anyPacketSent(Duration now);
    // Call after sending a transport packet with a payload (not a keep-alive).
    void dataSent(Duration now);
    // Call after any authenticated datagram from the peer.
    void anyAuthenticatedPacketReceived(Duration now);
    // Call after an authenticated transport packet with a payload.
    void dataReceived(Duration now);

    enum class Action { None, EraseKeys, AbandonHandshake, RetryHandshake, NewHandshake, SendKeepalive };
    Action due(Duration now, bool handshakePending, bool haveSendingKeys, bool rekeyWanted) const;
    // The earliest time at which due() gives an action while nothing else happens (already
    // passed when one is due now); nothing while no timer is armed. Keys expiring on their own
    // change no answer before this time.
    std::optional<Duration> nextDue(bool handshakePending, bool haveSendingKeys, bool rekeyWanted) const;

    // New attempts keep REKEY_TIMEOUT from the last initiation (retries and forced ones excepted).
    bool mayStartHandshake(Duration now) const;

private:
    static bool passed(const std::optional<Duration> &deadline, Duration now) { return deadline && now >= *deadline; }

    const Duration persistentKeepalive_;
    std::optional<Duration> lastInitiation_;
    std::optional<Duration> attemptStarted_;
    std::optional<Duration> retransmitAt_;
    std::optional<Duration> newHandshakeAt_;   // no answer to our data
    std::optional<Duration> keepaliveAt_;      // the peer's data not yet answered
    std::optional<Duration> persistentAt_;
    std::optional<Duration> eraseKeysAt_;
};

}  // namespace wgengine
