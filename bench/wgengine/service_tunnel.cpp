#include "service_tunnel.h"

#include "ChannelClient.h"
#include "ServiceProcess.h"
#include "UtmLab.h"
#include "WireguardPeer.h"

#include <QJsonArray>

#include <unistd.h>

#include <cstdio>

namespace bench {

namespace {

const QString PeerAddress = QStringLiteral("10.99.0.1");
const QString ClientAddress = QStringLiteral("10.99.0.2");

std::optional<QJsonObject> waitForState(lab::ChannelClient &client, QList<int> const &states, int timeoutMs)
{
    return client.waitFor(
        [&states](const QJsonObject &o) {
            return o.value("type").toString() == "auth_state" && states.contains(o.value("state").toInt());
        },
        timeoutMs);
}

}  // namespace

bool measureThroughService(const lab::NetnsPair &pair, const QString &serviceProgram, double seconds, Rates &rates)
{
    utmlab::Lab lab;
    if (!utmlab::setUp(lab, QStringLiteral("utm.kavro.local"))) {
        std::fprintf(stderr, "cannot set up the test certificates, hosts file or trust folder\n");
        return false;
    }
    lab::WireguardPeer peer(pair.utm, "wbs" + QString::number(::getppid()), PeerAddress + "/24");
    QString error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    const std::unique_ptr<TestUtm> utm =
        utmlab::startUtmInNamespace(lab.fixedName, pair.utm, QString::fromLatin1(lab::NetnsPair::UtmAddress));
    if (!utm) {
        std::fprintf(stderr, "cannot start the test UTM\n");
        return false;
    }
    utmlab::scriptWireguardTunnel(*utm, &peer,
                                  {{"client_tunnel_ipv4", ClientAddress + "/32"},
                                   {"dns_ipv4", ""},
                                   {"server_port", lab::WireguardPeer::ListenPort},
                                   {"forward_nets", QJsonArray{"10.99.0.0/24"}}},
                                  ClientAddress);

    lab::ServiceProcess service(serviceProgram);
    lab::ChannelClient client;
    if (!service.start({}) || !client.connectToService()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.log().constData());
        return false;
    }
    client.send({{"type", "authorize"}, {"utm_host", QString::fromLatin1(lab::NetnsPair::UtmAddress)},
                 {"login", "bench"}, {"password", "bench"}});
    const std::optional<QJsonObject> result = waitForState(client, {1, 2}, 20000);
    if (!result || result->value("state").toInt() != 2) {
        std::fprintf(stderr, "the service's tunnel did not come up: %s\n%s\n",
                     result ? qPrintable(result->value("message").toString()) : "no answer", service.log().constData());
        return false;
    }
    const bool ok = waitUntilReachable(PeerAddress);
    if (ok)
        rates = measureWhileServingEvents(pair, PeerAddress, seconds);
    client.send({{"type", "unauthorize"}});
    waitForState(client, {0}, 5000);
    return ok;
}

}  // namespace bench
