#pragma once

#include "NetnsPair.h"
#include "throughput.h"

#include <QString>

namespace bench {

// The real agent-service as the client: it authorizes through "/tmp/Kavro" at a test UTM in the
// UTM namespace, which assigns "agent_udp" with a wireguard-go peer on 10.99.0.1, and the tunnel the
// service builds is measured. The calling process must have its private /tmp (lab::enterPrivateTmp).
bool measureThroughService(const lab::NetnsPair &pair, const QString &serviceProgram, double seconds, Rates &rates);

}  // namespace bench
