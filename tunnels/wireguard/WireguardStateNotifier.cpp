/*
 * Turns a session's polled state into Qt signals. The timer and the handshake listener both lead
 * to poll, which emits the statistics first and then passes the state through a filter that
 * decides whether a change is reported or still awaits confirmation. The session is held weakly
 * and locked for each use, so once it is gone a poll does nothing.
 */
#include "WireguardStateNotifier.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(kavroWireguardStateNotifier, "kavroWireguardStateNotifier", QtDebugMsg)

namespace wireguard {

WireguardStateNotifier::WireguardStateNotifier(QWeakPointer<Wireguard> const& session, QObject* parent,
                                               int pollIntervalMs)
    : QObject(parent)
    , session(session)
{
    qCDebug(kavroWireguardStateNotifier) << "WireguardStateNotifier::WireguardStateNotifier";
    timer.setInterval(pollIntervalMs);
    // Very coarse timers keep only whole-second accuracy, which is enough for the default 1000 ms
    // interval.
    timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&timer, &QTimer::timeout, this, &WireguardStateNotifier::poll);
    timer.start();
    // Called on the session's UDP reader: the poll itself runs here, on this object's thread.
    // Queued events for this object are dropped with it, and the destructor removes the listener.
    QSharedPointer<Wireguard> const strong = session.toStrongRef();
    // The timer is already running here, but its polls find no session and emit nothing.
    if (!strong)
        return;
    // The listener runs under the engine's lock and must not call the session, which poll does;
    // hence the queued call.
    auto const pollSoon = [this] { QMetaObject::invokeMethod(this, &WireguardStateNotifier::poll, Qt::QueuedConnection); };
    strong->setHandshakeListener(pollSoon);
    // A handshake that completed before the listener was in place is reported just as soon.
    if (strong->getWireguardStat().time_since_last_handshake >= 0)
        pollSoon();
}

WireguardStateNotifier::~WireguardStateNotifier()
{
    timer.stop();
    // The listener captured this object's raw pointer, so it has to be removed from a session that
    // lives on.
    if (QSharedPointer<Wireguard> const strong = session.toStrongRef())
        strong->setHandshakeListener({});
    session.clear();
}

void WireguardStateNotifier::poll()
{
    updateStatistic();
    updateState();
}

void WireguardStateNotifier::updateStatistic()
{
    // The strong reference keeps the session alive while the receivers of the signal run.
    if (QSharedPointer<Wireguard> const strong = session.toStrongRef())
        emit statisticChanged(strong->getWireguardStat());
}

void WireguardStateNotifier::updateState()
{
    QSharedPointer<Wireguard> const strong = session.toStrongRef();
    if (!strong)
        return;
    // Each call gives the filter one more observation; it answers with a state to report, a wait
    // in progress, or neither.
    TunnelStateFilter::Decision const decision = stateFilter.observe(strong->getState());
    if (decision.report) {
        report(*decision.report);
    } else if (decision.waitingTicks > 0) {
        // The first text marks the start of a wait, the second its continuation; %1 is the current
        // tick and %2 is ConfirmTicks.
        QString const text = decision.startedWaiting
            ? QStringLiteral("Wireguard just changed state to disconnected. Wait state again to ensure [%1 attempt from %2]")
            : QStringLiteral("Wireguard disconnected. Wait state again to ensure [%1 attempt from %2]");
        qCDebug(kavroWireguardStateNotifier).noquote()
            << text.arg(decision.waitingTicks).arg(TunnelStateFilter::ConfirmTicks);
    }
}

void WireguardStateNotifier::report(int state)
{
    switch (state) {
    case TunnelState::Down:
        qCWarning(kavroWireguardStateNotifier) << "Wireguard connection is down.";
        emit down();
        break;
    case TunnelState::NetworkError:
        qCWarning(kavroWireguardStateNotifier) << "Wireguard connection network error.";
        emit networkError();
        break;
    case TunnelState::Up:
        qCInfo(kavroWireguardStateNotifier) << "Wireguard connection is established.";
        emit up();
        break;
    // Other states are dropped without a signal or a log line.
    default:
        break;
    }
}

} // namespace wireguard
