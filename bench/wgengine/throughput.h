#pragma once

#include "core_use.h"
#include "NetnsPair.h"

#include <QString>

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
    // Where the cores went in each measured interval: one stream each way, four streams each way.
    CoreUse oneUp, oneDown, fourUp, fourDown;
};

enum class Load { OneStream, Full };

// The processes whose CPU is measured: the tunnel's client (its CPU per GB) and its peer; 0 for none.
struct Watched {
    qint64 client = 0;
    qint64 peer = 0;
};

// TCP throughput of one connection from the agent to address:5201 in the UTM namespace, measured
// each way for the given seconds. Blocks; zero rates when the connection cannot be made.
Rates measure(const lab::NetnsPair &pair, const QString &address, double seconds, const Watched &watched = {},
              Load load = Load::OneStream);

// The same, while the calling thread keeps serving its Qt event loop (peers living in this process
// go on answering meanwhile).
Rates measureWhileServingEvents(const lab::NetnsPair &pair, const QString &address, double seconds,
                                const Watched &watched = {}, Load load = Load::OneStream);

// Runs a program; prints its output to standard error when it fails.
bool sh(const QString &program, const QStringList &arguments);

// One ping answered, allowing for a handshake first.
bool waitUntilReachable(const QString &address);

}  // namespace bench
