/*
 * Turns the engine's statistics into a JSON object and back. Both directions share the five key
 * constants, so a renamed key stays matched here, but not in a peer that still uses the old name.
 */
#include "WireguardStatsJson.h"

#include <QJsonValue>
#include <QLatin1StringView>
#include <QVariant>

namespace wireguard {

namespace {
constexpr QLatin1StringView TimeSinceLastHandshakeKey("time_since_last_handshake");
constexpr QLatin1StringView TxBytesKey("tx_bytes");
constexpr QLatin1StringView RxBytesKey("rx_bytes");
constexpr QLatin1StringView EstimatedLossKey("estimated_loss");
constexpr QLatin1StringView EstimatedRttKey("estimated_rtt");

template <typename T>
QJsonValue toJson(T value)
{
    return QVariant::fromValue<T>(value).toJsonValue();
}
} // namespace

QJsonObject statsToJsonObject(WireguardStats const& stats)
{
    QJsonObject object;
    object.insert(TimeSinceLastHandshakeKey, toJson<qint64>(stats.time_since_last_handshake));
    object.insert(TxBytesKey, toJson<quint64>(stats.tx_bytes));
    object.insert(RxBytesKey, toJson<quint64>(stats.rx_bytes));
    object.insert(EstimatedLossKey, toJson<float>(stats.estimated_loss));
    object.insert(EstimatedRttKey, toJson<qint32>(stats.estimated_rtt));
    return object;
}

bool jsonObjectToStats(QJsonObject const& object, WireguardStats& stats)
{
    if (object.isEmpty())
        return false;
    // Every key is looked up before the first assignment, so a refusal leaves no half-filled
    // stats. Only presence is tested: a value that is not a number passes and reads as 0 below.
    for (QLatin1StringView key : {TimeSinceLastHandshakeKey, TxBytesKey, RxBytesKey, EstimatedLossKey, EstimatedRttKey}) {
        if (!object.contains(key))
            return false;
    }
    stats.time_since_last_handshake = object.value(TimeSinceLastHandshakeKey).toInteger();
    // Qt reads JSON integers as signed 64-bit, hence the cast back to the unsigned counter.
    stats.tx_bytes = static_cast<quint64>(object.value(TxBytesKey).toInteger());
    stats.rx_bytes = static_cast<quint64>(object.value(RxBytesKey).toInteger());
    stats.estimated_loss = static_cast<float>(object.value(EstimatedLossKey).toDouble());
    stats.estimated_rtt = static_cast<qint32>(object.value(EstimatedRttKey).toInteger());
    return true;
}

} // namespace wireguard
