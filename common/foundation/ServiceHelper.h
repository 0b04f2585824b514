#pragma once

#include <QString>
#include <QUrl>

namespace ServiceHelper {

enum class UrlType { Https = 0, WebSocket = 1 };

constexpr int UtmPort = 443;
constexpr int UtmAlternativePort = 14765;

// "https" or "wss" URL of the UTM's "/connect" with the port always explicit;
// an empty host gives an empty URL.
QUrl getUtmUrl(const QString& host, UrlType type, bool alternativePort);

} // namespace ServiceHelper
