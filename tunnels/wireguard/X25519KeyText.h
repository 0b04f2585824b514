#pragma once

#include <QString>

#include "wgengine.h"

namespace wireguard {

// The engine's base64 text of a key; empty when the engine gives none.
QString x25519keyToString(X25519Key const& key);

} // namespace wireguard
