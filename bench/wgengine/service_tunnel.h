#pragma once

#include "NetnsPair.h"
#include "throughput.h"

#include <QString>

namespace bench {

// Wireguard: to wireguard-go; FastPeer: to our own batching responder (the bench's, not the
// product's) on 10.97.0.1; Tls: the TLS tunnel to the test data peer.
enum class ServiceTunnel { Wireguard, FastPeer, Tls };

// What one run of the real service gave: the tunnel's rates and the client's CPU per GB, and the
// time from the "authorize" request to the "authorized" state.
struct ServiceRun {
    Rates rates;
    double authorizeMs = 0;
    // With debugLog set (before the run): the service runs with --debug and its log, from the
    // "authorize" request to the "authorized" state, is printed to standard error.
    bool debugLog = false;
    // The wireguard-go the Wireguard kind's peer runs.
    QString wireguardGo = QStringLiteral("wireguard-go");
    // With idleSeconds set (before the run): the tunnel is first left idle that long, its client
    // connected, and the service's context switches over it counted.
    double idleSeconds = 0;
    double idleWakeupsPerSecond = -1;
    double idleMainThreadWakeupsPerSecond = -1;  // the share of the Qt main thread
    // Resident memory with the tunnel up, before the traffic and after it, once the tunnel has
    // been idle long enough for the service to hand back what the burst made resident.
    double rssMb = -1;
    double rssAfterTrafficMb = -1;
};

// The real agent-service as the client: it authorizes through "/tmp/Kavro" at a test UTM in the
// UTM namespace, which assigns "agent_udp" with a wireguard-go peer on 10.99.0.1, or "agent_tls"
// with the test TLS data peer on 10.98.0.1, and the tunnel the service builds is measured. The
// calling process must have its private /tmp (lab::enterPrivateTmp).
bool measureThroughService(const lab::NetnsPair &pair, const QString &serviceProgram, ServiceTunnel kind,
                           double seconds, ServiceRun &run);

}  // namespace bench
