#pragma once

namespace wireguard {

// What Wireguard::getState reports; an int on the wire between the session and the notifier.
namespace TunnelState {
constexpr int Down = 0;         // no handshake yet
constexpr int Up = 1;           // last handshake less than WGENGINE_REJECT_AFTER_SECONDS ago
constexpr int NetworkError = 2; // network-error flag raised, or the last handshake is too old
} // namespace TunnelState

} // namespace wireguard
