#include "key_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace wgengine {

void encodeKey(const uint8_t key[32], char out[kKeyTextLength + 1])
{
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), key, 32);
}

bool decodeKey(const char *text, uint8_t out[32])
{
    // Three bytes more: the decoder writes the padding's zero bytes too.
    unsigned char decoded[33];
    char canonical[kKeyTextLength + 1];
    bool ok = text && std::strlen(text) == kKeyTextLength
        && EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(text), kKeyTextLength) == 33;
    if (ok) {
        // The decoder ignores stray characters in places; only a text that re-encodes the same is a key.
        encodeKey(decoded, canonical);
        ok = CRYPTO_memcmp(canonical, text, kKeyTextLength) == 0;
    }
    if (ok)
        std::memcpy(out, decoded, 32);
    else
        OPENSSL_cleanse(out, 32);
    OPENSSL_cleanse(decoded, sizeof decoded);
    OPENSSL_cleanse(canonical, sizeof canonical);
    return ok;
}

}  // namespace wgengine
