#pragma once

#include <QString>

namespace bench {

// User plus system CPU seconds a process (all its threads) has used so far, from /proc; -1 when
// it cannot be read.
double cpuSeconds(qint64 pid);

// ChaCha20-Poly1305 on one core for 1420-byte packets, MB/s, from `openssl speed`; 0 when unknown.
double opensslChaChaPolyRate();

}  // namespace bench
