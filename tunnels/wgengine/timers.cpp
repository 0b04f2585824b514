/*
 * Turns events into deadlines, and deadlines into actions. The hooks set or clear optional times,
 * due picks the most urgent action without changing anything, and nextDue tells how long the
 * caller may wait. As due clears nothing, the caller must report what it did through the matching
 * hook, or the same action comes up again. The conditions in due and nextDue must be changed
 * together.
 */
#include "timers.h"

#include <algorithm>

namespace wgengine {

Timers::Timers(uint16_t persistentKeepaliveSeconds, Duration now)
    : persistentKeepalive_(std::chrono::seconds(persistentKeepaliveSeconds))
{
    // A persistent keep-alive brings the tunnel up without waiting for traffic.
    if (persistentKeepaliveSeconds)
        persistentAt_ = now;
}

void Timers::handshakeInitiated(Duration now, bool newAttempt, Duration retryJitter)
{
    lastInitiation_ = now;
    // A retry keeps the first start time, so the 90 s budget covers the whole attempt.
    if (newAttempt || !attemptStarted_)
        attemptStarted_ = now;
    retransmitAt_ = now + kRekeyTimeout + retryJitter;
    newHandshakeAt_.reset();
    // An initiation is a datagram too, so it replaces a waiting keep-alive and postpones the
    // persistent one.
    anyPacketSent(now);
}

void Timers::handshakeComplete(Duration now)
{
    attemptStarted_.reset();
    retransmitAt_.reset();
    eraseKeysAt_ = now + kKeyErasureTime;
}

void Timers::handshakeAbandoned(Duration now)
{
    attemptStarted_.reset();
    retransmitAt_.reset();
    newHandshakeAt_.reset();
    keepaliveAt_.reset();
    // A failed attempt must not postpone the erasure that an earlier handshake set; it sets one
    // only where none is armed.
    if (!eraseKeysAt_)
        eraseKeysAt_ = now + kKeyErasureTime;
}

void Timers::keysErased()
{
    eraseKeysAt_.reset();
    retransmitAt_.reset();
    attemptStarted_.reset();
    newHandshakeAt_.reset();
    // persistentAt_ is left armed, so a tunnel with a persistent keep-alive still tries to come up
    // again.
    keepaliveAt_.reset();
}

void Timers::anyPacketSent(Duration now)
{
    keepaliveAt_.reset();
    if (persistentKeepalive_.count())
        persistentAt_ = now + persistentKeepalive_;
}

void Timers::dataSent(Duration now)
{
    // The deadline runs from the first unanswered packet, 15 s ahead; later packets don't push it
    // back.
    if (!newHandshakeAt_)
        newHandshakeAt_ = now + kKeepaliveTimeout + kRekeyTimeout;
}

void Timers::anyAuthenticatedPacketReceived(Duration)
{
    newHandshakeAt_.reset();
}

void Timers::dataReceived(Duration now)
{
    if (!keepaliveAt_)
        keepaliveAt_ = now + kKeepaliveTimeout;
}

bool Timers::mayStartHandshake(Duration now) const
{
    return !lastInitiation_ || now - *lastInitiation_ >= kRekeyTimeout;
}

Timers::Action Timers::due(Duration now, bool handshakePending, bool haveSendingKeys, bool rekeyWanted) const
{
    if (passed(eraseKeysAt_, now))
        return Action::EraseKeys;
    // With an attempt started at 0 s, a retransmission due at 85 s is a retry, and one handled at
    // 90 s or later gives up.
    if (handshakePending && passed(retransmitAt_, now))
        return now - attemptStarted_.value_or(now) >= kRekeyAttemptTime ? Action::AbandonHandshake
                                                                         : Action::RetryHandshake;
    const bool mayStart = !handshakePending && mayStartHandshake(now);
    if (mayStart && (rekeyWanted || passed(newHandshakeAt_, now)))
        return Action::NewHandshake;
    // A keep-alive cannot be sent without keys, so its deadline then asks for a handshake instead.
    if (passed(keepaliveAt_, now) || passed(persistentAt_, now)) {
        if (haveSendingKeys)
            return Action::SendKeepalive;
        if (mayStart)
            return Action::NewHandshake;
    }
    return Action::None;
}

std::optional<Duration> Timers::nextDue(bool handshakePending, bool haveSendingKeys, bool rekeyWanted) const
{
    std::optional<Duration> next;
    const auto consider = [&next](const std::optional<Duration> &at) {
        if (at && (!next || *at < *next))
            next = at;
    };
    // Mirrors due(): each deadline counts only once its action is allowed.
    consider(eraseKeysAt_);
    if (handshakePending)
        consider(retransmitAt_);
    // Duration::min() stands for no initiation yet and leaves later deadlines unchanged by the max
    // below.
    const Duration mayStartAt = lastInitiation_ ? *lastInitiation_ + kRekeyTimeout : Duration::min();
    const auto notBeforeStart = [mayStartAt](const std::optional<Duration> &at) -> std::optional<Duration> {
        if (!at)
            return at;
        // After an initiation at 100 s, a deadline at 103 s counts only from 105 s, when due()
        // would act on it.
        return std::max(*at, mayStartAt);
    };
    if (!handshakePending) {
        // A wanted rekey has no deadline of its own: it is due at once, given as time zero, or
        // when the 5 s spacing ends.
        if (rekeyWanted)
            consider(mayStartAt == Duration::min() ? Duration::zero() : mayStartAt);
        consider(notBeforeStart(newHandshakeAt_));
    }
    std::optional<Duration> keepalive = keepaliveAt_;
    if (persistentAt_ && (!keepalive || *persistentAt_ < *keepalive))
        keepalive = persistentAt_;
    // Without keys and with a handshake pending, due() ignores the keep-alive, so it must not wake
    // the caller.
    if (haveSendingKeys)
        consider(keepalive);
    else if (!handshakePending)
        consider(notBeforeStart(keepalive));
    return next;
}

}  // namespace wgengine
