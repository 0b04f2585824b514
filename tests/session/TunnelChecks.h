#pragma once

#include "ChannelClient.h"
#include "TestUtm.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

// Checks shared by the tests in which the real agent-service carries a tunnel the test UTM
// assigns. They record their failures with QTest: after a call, return when
// QTest::currentTestFailed().
namespace utmlab {

// Puts a host behind the UTM: its address on the loopback of the UTM's namespace, which the
// forwarded networks reach through the tunnel.
void addHostBehindUtm(QString const& utmNetns, QString const& host);

// What an authorized tunnel puts in place in the agent's namespace.
struct TunnelInPlace {
    QString clientAddress;     // the agent's address in the tunnel
    QStringList forwardedNets; // routes through the tunnel's device
    QString dns;               // the first nameserver while the tunnel is up
};

// Verifies the tun device with the agent's address, the forwarded networks through it, the host
// route to the UTM via the agent's gateway and the DNS server. Returns the device.
QString verifyTunnelInPlace(TunnelInPlace const& expected);

// Verifies that traffic to a host behind the UTM crosses the tunnel both ways: a ping, and 1 MiB
// echoed by a TCP server on that host in the UTM's namespace.
void verifyTrafficToHostBehindUtm(QString const& utmNetns, QString const& host, quint16 echoPort);

// Sends the UTM's "update_routes" with `routes` and verifies that the device's routes follow:
// `added` appears, `dropped` goes and `kept` stays.
void verifyRouteUpdate(TestUtm& utm, QString const& device, QJsonArray const& routes, QString const& added,
                       QString const& dropped, QString const& kept);

// Sends "unauthorize" through the client and verifies the service's answer (read from *seen on)
// and the "unauthorize" the UTM receives.
void verifyUnauthorizedAtUtm(lab::ChannelClient& client, qsizetype* seen, TestUtm& utm, int timeoutMs);

} // namespace utmlab
