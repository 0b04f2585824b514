// The two static keys of a tunnel and everything derived from them once, at creation.
#pragma once

#include "crypto.h"

#include <optional>

namespace wgengine {

struct Identity {
    Key privateKey;
    PublicKey publicKey{};
    PublicKey peerPublicKey{};
    Key presharedKey;          // all zeros without one
    Key staticShared;          // DH(S_i, S_r), the "ss" of every handshake
    Key initialChainingKey;    // Hash(construction)
    Hash initialHash;          // Hash(Hash(C || identifier) || S_r public)
    Key mac1KeyOut;            // Hash("mac1----" || peer public): our messages
    Key mac1KeyIn;             // Hash("mac1----" || own public): the peer's messages
    Key cookieKey;             // Hash("cookie--" || peer public): the peer's cookie replies

    // Nothing when the keys cannot make a session (the static shared secret is all zeros).
    static std::optional<Identity> create(const Key &privateKey, const PublicKey &peerPublicKey,
                                          const Key &presharedKey);
};

}  // namespace wgengine
