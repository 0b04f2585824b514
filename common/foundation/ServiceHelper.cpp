/*
 * Builds the UTM address from a host, a scheme choice and one of two fixed ports.
 */
#include "ServiceHelper.h"

namespace ServiceHelper {

QUrl getUtmUrl(const QString& host, UrlType type, bool alternativePort)
{
    if (host.isEmpty())
        return {};
    QUrl url;
    url.setScheme(type == UrlType::Https ? QStringLiteral("https") : QStringLiteral("wss"));
    // DecodedMode takes a percent sign in the host literally instead of as an escape.
    url.setHost(host, QUrl::DecodedMode);
    url.setPort(alternativePort ? UtmAlternativePort : UtmPort);
    url.setPath(QStringLiteral("/connect"));
    return url;
}

} // namespace ServiceHelper
