#pragma once

#include <QJsonObject>

#include "wgengine.h"

namespace wireguard {

// The object sent to the client as "wireguard_statictic_object"; the reserved bytes are not carried.
QJsonObject statsToJsonObject(WireguardStats const& stats);

// False, leaving stats untouched, when the object is empty or lacks any of the five keys.
bool jsonObjectToStats(QJsonObject const& object, WireguardStats& stats);

} // namespace wireguard
