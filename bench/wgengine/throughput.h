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
    // With Load::Full only: four streams at once, each way (MB/s in all), and the 99th percentile
    // of ping round trips through the same path while one stream saturates the upload (ms).
    double fourUpload = 0;
    double fourDownload = 0;
    double p99RttMs = -1; // a lost ping counts as 1000 ms
    double p99AnsweredRttMs = -1;
    double pingLostPercent = 0;
    // Of the datagrams that reached the UTM namespace during the one-stream upload, the share its
    // sockets dropped for a full receive buffer (%): a peer slower than its client loses these.
    double peerDropPercent = 0;
};

enum class Load { OneStream, Full };

// CPU seconds the client has used so far; nothing to leave CPU out.
using CpuClock = std::function<double()>;

// TCP throughput of one connection from the agent to address:5201 in the UTM namespace, measured
// each way for the given seconds. Blocks; zero rates when the connection cannot be made.
Rates measure(const lab::NetnsPair &pair, const QString &address, double seconds, const CpuClock &cpu = {},
              Load load = Load::OneStream);

// The same, while the calling thread keeps serving its Qt event loop (peers living in this process
// go on answering meanwhile).
Rates measureWhileServingEvents(const lab::NetnsPair &pair, const QString &address, double seconds,
                                const CpuClock &cpu = {}, Load load = Load::OneStream);

// Runs a program; prints its output to standard error when it fails.
bool sh(const QString &program, const QStringList &arguments);

// One ping answered, allowing for a handshake first.
bool waitUntilReachable(const QString &address);

}  // namespace bench
