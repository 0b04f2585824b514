#pragma once

#include <openssl/core_dispatch.h>

namespace wgengine::crypto {

// ChaCha20 and Poly1305 as OpenSSL's provider implements them, called without the EVP layer.
// Through EVP every transport message paid for look-ups by parameter name (the IV's length on
// each keystream restart, the MAC's size on each tag) that the provider's own calls do without.
// The provider is the one EVP fetches the algorithms from, so the work done is the same.
struct StreamCipherCalls {
    const void *algorithm = nullptr;  // as EVP fetched it: held, so that its provider stays loaded
    void *providerContext = nullptr;
    OSSL_FUNC_cipher_newctx_fn *newContext = nullptr;
    OSSL_FUNC_cipher_freectx_fn *freeContext = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn *init = nullptr;
    OSSL_FUNC_cipher_update_fn *update = nullptr;
};

struct MacCalls {
    const void *algorithm = nullptr;
    void *providerContext = nullptr;
    OSSL_FUNC_mac_newctx_fn *newContext = nullptr;
    OSSL_FUNC_mac_freectx_fn *freeContext = nullptr;
    OSSL_FUNC_mac_init_fn *init = nullptr;
    OSSL_FUNC_mac_update_fn *update = nullptr;
    OSSL_FUNC_mac_final_fn *final = nullptr;
};

// Looked up once; null when the library offers no such implementation.
const StreamCipherCalls *chacha20Calls();
const MacCalls *poly1305Calls();

}  // namespace wgengine::crypto
