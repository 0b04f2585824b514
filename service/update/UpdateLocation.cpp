/*
 * Decides whether a route received from the UTM is a plain path on the same host, first by its raw
 * characters and then as a parsed URL.
 */
#include "UpdateLocation.h"

#include <QStringList>
#include <QUrl>

bool isSameHostUpdatePath(QString const& route)
{
    if (!route.startsWith(QLatin1Char('/')) || route.startsWith(QStringLiteral("//")))
        return false;
    for (const QChar c : route) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\') || c == QLatin1Char('?')
            || c == QLatin1Char('#'))
            return false;
    }
    const QUrl url(route, QUrl::StrictMode);
    if (!url.isValid() || !url.scheme().isEmpty() || !url.authority().isEmpty())
        return false;
    // Segments are compared after decoding, so "/a/%2e%2e/b" is refused just like "/a/../b".
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    return !segments.contains(QStringLiteral("..")) && !url.path(QUrl::FullyDecoded).contains(QLatin1Char('\\'));
}
