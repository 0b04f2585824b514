/*
 * Copies the engine's key text into a QString, then returns the buffer to the engine.
 */
#include "X25519KeyText.h"

namespace wireguard {

QString x25519keyToString(X25519Key const& key)
{
    char* text = wgengine_key_to_base64(key);
    if (text == nullptr)
        return {};
    QString const result = QString::fromLatin1(text);
    wgengine_free_key_text(text);
    return result;
}

} // namespace wireguard
