/*
 * Computes once, from the static keys, the hashes and the shared secret that handshakes start
 * from, and gives back a complete identity or nothing.
 */
#include "identity.h"

namespace wgengine {

namespace {
template <size_t N>
crypto::Bytes text(const char (&literal)[N])
{
    // N counts the literal's terminating zero, which must stay out of the hashes: "mac1----" has N
    // = 9 and gives 8 bytes.
    return crypto::bytes(literal, N - 1);
}
}  // namespace

std::optional<Identity> Identity::create(const Key &privateKey, const PublicKey &peerPublicKey, const Key &presharedKey)
{
    using crypto::bytes;
    Identity id;
    id.privateKey = privateKey;
    id.peerPublicKey = peerPublicKey;
    id.presharedKey = presharedKey;
    if (!crypto::derivePublicKey(privateKey, id.publicKey) || !crypto::dh(privateKey, peerPublicKey, id.staticShared))
        return std::nullopt;
    Hash h;
    // The order matters: the second hash reads the chaining key that the first one wrote, and the
    // third reads h from the second.
    if (!crypto::hash(id.initialChainingKey.data(), {text(kConstruction)})
        || !crypto::hash(h.data(), {bytes(id.initialChainingKey), text(kIdentifier)})
        || !crypto::hash(id.initialHash.data(), {bytes(h), bytes(peerPublicKey)})
        || !crypto::hash(id.mac1KeyOut.data(), {text(kLabelMac1), bytes(peerPublicKey)})
        || !crypto::hash(id.mac1KeyIn.data(), {text(kLabelMac1), bytes(id.publicKey)})
        || !crypto::hash(id.cookieKey.data(), {text(kLabelCookie), bytes(peerPublicKey)}))
        return std::nullopt;
    return id;
}

}  // namespace wgengine
