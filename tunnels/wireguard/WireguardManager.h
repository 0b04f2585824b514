#pragma once

#include <QJsonObject>
#include <QSharedPointer>

#include "Wireguard.h"
#include "wgengine.h"

namespace wireguard {

// Holds the client's key pair for one authorization and turns the UTM's "tunnel_wg" answer into
// a running session.
class WireguardManager {
public:
    // A fresh key pair. Throws std::runtime_error when the random generator gave no key.
    WireguardManager();
    // The key pair of the given private key; an all-zero key (what the generator gives when it
    // fails) throws std::runtime_error.
    explicit WireguardManager(X25519Key const& key);
    ~WireguardManager();

    WireguardManager(WireguardManager const&) = delete;
    WireguardManager& operator=(WireguardManager const&) = delete;

    X25519Key const& getPublicKey() const;

    // Throws std::runtime_error or std::system_error when the object cannot be applied; nothing
    // of the session is left behind then.
    QSharedPointer<Wireguard> configure(QJsonObject const& tunnel, unsigned int utmIPv4) const;

private:
    X25519Key privateKey;
    X25519Key publicKey;
};

} // namespace wireguard
