#pragma once

#include "AgentServiceChannel.h"
#include "FastClock.h"
#include "NetnsPair.h"
#include "NetworkSnapshot.h"
#include "ServiceProcess.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>
#include <QString>
#include <QTest>

#include <memory>
#include <optional>

// What the WireGuard end-to-end tests set up: the real agent-service with its client channel,
// the test UTM and a wireguard-go peer in the lab's namespaces. A test's initTestCase takes the
// pair, the UTM lab and the untouched network; its cleanup() calls endAll().
class WireguardServiceFixture {
public:
    inline static const QString PeerTunnelAddress = QStringLiteral("10.99.0.1");
    inline static const QString ClientTunnelAddress = QStringLiteral("10.99.0.2");
    inline static const QString TunnelDns = QStringLiteral("10.99.0.53");
    // A public key the engine accepts (the curve's base point), for a UTM without a peer: the
    // tunnel is built, but its handshake never completes.
    inline static const QString AcceptableServerKey =
        QString::fromLatin1((QByteArray(1, 9) + QByteArray(31, 0)).toBase64());

    static QJsonObject authorizeRequest()
    {
        return {{"type", "authorize"}, {"utm_host", QString::fromLatin1(lab::NetnsPair::UtmAddress)},
                {"login", "alice"}, {"password", "alice-password"}};
    }

protected:
    // peerPrefix starts the peers' interface names, one prefix per test program.
    explicit WireguardServiceFixture(QString peerPrefix)
        : peerPrefix(std::move(peerPrefix))
    {
    }

    // Shows the service's log when the test failed, and ends all that the test started.
    void endAll()
    {
        if (service && QTest::currentTestFailed())
            qWarning().noquote() << "service log:\n" << service->log();
        client.reset();
        service.reset();
        utm.reset();
        peer.reset();
    }

    bool startPeer()
    {
        // The control socket of wireguard-go is global: a fresh interface name per peer and run.
        peer = lab::startWireguardPeer(
            pair.utm, QStringLiteral("%1%2x%3").arg(peerPrefix).arg(QCoreApplication::applicationPid()).arg(++peers),
            PeerTunnelAddress + "/24");
        return peer != nullptr;
    }

    // Starts the service (the one the test already has, after a stop or kill) with its client
    // connected; with fastClockFactor > 0 its time runs that many times faster.
    bool startService(int fastClockFactor = 0)
    {
        if (!service)
            service = std::make_unique<lab::ServiceProcess>(lab::agentServiceProgram());
        if (fastClockFactor > 0 && !lab::useFastClock(*service, fastClockFactor))
            return false;
        return lab::startServiceWithClient(*service, client, &seen);
    }

    // The UTM assigns "agent_udp" and answers the agent's "tunnel_wg" with `tunnel`.
    bool startUtm(QJsonObject const& tunnel)
    {
        utm = utmlab::startUtmInNamespace(lab.fixedName, pair.utm, QString::fromLatin1(lab::NetnsPair::UtmAddress));
        if (!utm)
            return false;
        utmlab::scriptWireguardTunnel(*utm, peer.get(), tunnel, ClientTunnelAddress);
        return true;
    }

    std::optional<QJsonObject> waitForState(int state, int timeoutMs = 15000)
    {
        return client->takeNext([state](const QJsonObject& o) { return lab::isAuthState(o, state); }, &seen, timeoutMs);
    }

    lab::NetnsPair pair;
    utmlab::Lab lab;
    lab::NetworkSnapshot untouched;
    std::unique_ptr<lab::WireguardPeer> peer;
    std::unique_ptr<TestUtm> utm;
    std::unique_ptr<lab::ServiceProcess> service;
    std::unique_ptr<lab::ChannelClient> client;
    qsizetype seen = 0;

private:
    QString peerPrefix;
    int peers = 0;
};
