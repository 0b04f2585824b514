#pragma once

#include <QObject>
#include <QTimer>
#include <QWeakPointer>

#include "TunnelStateFilter.h"
#include "Wireguard.h"
#include "wgengine.h"

namespace wireguard {

// Polls a session once a second on the Qt main thread and reports its statistics and state
// changes; never keeps the session alive. A completed handshake triggers a poll at once, so the
// tunnel is reported up when its handshake is, not up to a second later.
class WireguardStateNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 1000;

    WireguardStateNotifier(QWeakPointer<Wireguard> const& session, QObject* parent,
                           int pollIntervalMs = PollIntervalMs);
    ~WireguardStateNotifier() override;

    void updateStatistic();
    void updateState();

signals:
    void up();
    void down();
    void networkError();
    void statisticChanged(WireguardStats const& statistic);

private:
    void poll();
    void report(int state);

    QTimer timer;
    TunnelStateFilter stateFilter;
    QWeakPointer<Wireguard> session;
};

} // namespace wireguard

Q_DECLARE_METATYPE(WireguardStats)
