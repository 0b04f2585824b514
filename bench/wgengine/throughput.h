#pragma once

#include "NetnsPair.h"

#include <QString>

#include <functional>

namespace bench {

struct Rates {
    double upload = 0;    // agent to UTM, MB/s
    double download = 0;  // UTM to agent, MB/s
    double uploadCpu = 0;    // the client's CPU seconds per GB moved, when a client was named
    double downloadCpu = 0;
};

// CPU seconds the client has used so far; nothing to leave CPU out.
using CpuClock = std::function<double()>;

// TCP throughput of one connection from the agent to address:5201 in the UTM namespace, measured
// each way for the given seconds. Blocks; zero rates when the connection cannot be made.
Rates measure(const lab::NetnsPair &pair, const QString &address, double seconds, const CpuClock &cpu = {});

// The same, while the calling thread keeps serving its Qt event loop (peers living in this process
// go on answering meanwhile).
Rates measureWhileServingEvents(const lab::NetnsPair &pair, const QString &address, double seconds,
                                const CpuClock &cpu = {});

// Runs a program; prints its output to standard error when it fails.
bool sh(const QString &program, const QStringList &arguments);

// One ping answered, allowing for a handshake first.
bool waitUntilReachable(const QString &address);

}  // namespace bench
