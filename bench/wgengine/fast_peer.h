#pragma once

#include "NetnsPair.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace bench {

// Our own batching responder (wgengine_fast_responder, the bench's, not the product's) in the UTM
// namespace, on a tun device with Address, listening on the tests' WireGuard port. Whichever
// client faces it uses ClientAddress and routes Network into the tunnel.
class FastPeer {
public:
    static inline const QString Address = QStringLiteral("10.97.0.1");
    static inline const QString ClientAddress = QStringLiteral("10.97.0.2");
    static inline const QString Network = QStringLiteral("10.97.0.0/24");

    explicit FastPeer(const lab::NetnsPair &pair);
    ~FastPeer();

    FastPeer(const FastPeer &) = delete;
    FastPeer &operator=(const FastPeer &) = delete;

    // Starts it with a fresh key pair; false when it did not come up.
    bool start();
    QString publicKey() const { return ownPublicKey; }
    qint64 processId() const { return process.processId(); }
    // The one key whose initiation it answers; given once.
    void admit(const QString &initiatorKey);

private:
    QString netns;
    QString tun;
    QString ownPublicKey;
    QTemporaryDir folder;
    QProcess process;
};

}  // namespace bench
