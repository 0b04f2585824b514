#pragma once

#include "TimerSource.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "wgengine.h"

namespace wireguard {
class Wireguard;
class WireguardManager;
class WireguardStateNotifier;
} // namespace wireguard

namespace tlsconnection {
class TLSConnection;
class TLSConnectionManager;
} // namespace tlsconnection

// The one tunnel of an authorization, of either kind: the key material made when the UTM
// chooses the kind, the building of the tunnel from the UTM's tunnel object, its events, and its
// release. Only one tunnel exists at a time: a new one replaces the old, which is released first
// (the two would share the DNS undo record and the host route to the UTM).
class TunnelSlot : public QObject {
    Q_OBJECT
public:
    // A TLS data connection that drops before it was ever up is rebuilt after a pause that doubles
    // from the first to the longest, at most this many times; then the tunnel is down.
    static constexpr int FirstTlsRebuildDelayMs = 1000;
    static constexpr int LongestTlsRebuildDelayMs = 30000;
    static constexpr int MaxTlsRebuilds = 5;

    // What the slot asks of its authorization when it builds: whether a tunnel is still wanted,
    // and the control connection's peer address and verified certificate.
    struct Surroundings {
        std::function<bool()> authorized;
        std::function<quint32()> utmIPv4;
        std::function<QByteArray()> utmCertificateDer;
        // The host the control channel verified its server under: a "tunnel_tls" without "host"
        // is connected and name-checked as this host.
        std::function<QString()> utmVerifiedHost;
        // The service's "ignore-ssl-errors": the data server's certificate is not checked.
        bool ignoreTlsErrors = false;
    };

    TunnelSlot(Surroundings surroundings, TimerSource& timers, QObject* parent);
    ~TunnelSlot() override;

    // Key material for the kind the UTM chose, and the message that hands its public part to the
    // UTM; they throw when it cannot be made.
    QJsonObject prepareWireguard();
    QJsonObject prepareTls(QString const& commonName);
    // A tunnel object of the UTM ("tunnel_wg" or "tunnel_tls"). Building runs programs and sets
    // up a device, so it waits for the next pass of the event loop: of a burst only the newest is
    // built, each would replace the one before anyway.
    void offer(QJsonObject const& tunnelObject);
    // Builds a waiting tunnel object at once, so that the order of the UTM's messages holds
    // (routes meant for the new tunnel reach the new tunnel).
    void flushPending();
    void updateRoutes(QList<std::pair<QHostAddress, int>> const& routes);
    void release();
    bool isUp() const;

signals:
    // Built from the UTM's object, not yet up.
    void built();
    void up();
    void down(QString message);
    void statistic(WireguardStats statistic);

protected:
    // Seams for a harness without devices; both throw std::runtime_error or std::system_error
    // when the object cannot be applied.
    virtual QSharedPointer<wireguard::Wireguard> buildWireguardTunnel(QJsonObject const& object, quint32 utmIPv4);
    virtual QSharedPointer<tlsconnection::TLSConnection> buildTlsTunnel(QJsonObject const& object, quint32 utmIPv4);

private:
    void applyPending();
    void startWireguard(QJsonObject const& object);
    bool startTls();
    void onTlsClosed();
    void deleteWireguardTunnel();
    void deleteTls();
    void releaseTls();

    struct WireguardParts {
        std::unique_ptr<wireguard::WireguardManager> manager;
        QSharedPointer<wireguard::Wireguard> tunnel;
        wireguard::WireguardStateNotifier* notifier = nullptr;
    };
    struct TlsParts {
        std::unique_ptr<tlsconnection::TLSConnectionManager> manager;
        QSharedPointer<tlsconnection::TLSConnection> connection;
        std::string certificatePem;
        std::string privateKeyPem;
        QJsonObject request;
        quint32 utmIPv4 = 0;
        int rebuilds = 0;
    };

    Surroundings surroundings;
    WireguardParts wireguard;
    TlsParts tls;
    QJsonObject pending;
    Timer* pendingTimer;
    Timer* tlsRebuildTimer;
    bool tunnelUp = false;
};
