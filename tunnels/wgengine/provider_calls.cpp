#include "provider_calls.h"

#include <openssl/core.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <strings.h>

namespace wgengine::crypto {

namespace {

// True when `name` is one of the colon-separated names an algorithm goes by.
bool goesBy(const char *names, const char *name)
{
    const size_t length = std::strlen(name);
    for (const char *start = names; *start != '\0';) {
        const char *end = std::strchr(start, ':');
        const size_t size = end ? size_t(end - start) : std::strlen(start);
        if (size == length && strncasecmp(start, name, length) == 0)
            return true;
        if (!end)
            break;
        start = end + 1;
    }
    return false;
}

const OSSL_DISPATCH *implementationOf(OSSL_PROVIDER *provider, int operation, const char *name)
{
    int noCache = 0;
    const OSSL_ALGORITHM *algorithms = OSSL_PROVIDER_query_operation(provider, operation, &noCache);
    const OSSL_DISPATCH *found = nullptr;
    for (const OSSL_ALGORITHM *algorithm = algorithms; algorithm && algorithm->algorithm_names; ++algorithm) {
        if (goesBy(algorithm->algorithm_names, name)) {
            found = algorithm->implementation;
            break;
        }
    }
    OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
    return found;
}

template <class Calls>
bool complete(const Calls &calls);

template <>
bool complete(const StreamCipherCalls &calls)
{
    return calls.newContext && calls.freeContext && calls.init && calls.update;
}

template <>
bool complete(const MacCalls &calls)
{
    return calls.newContext && calls.freeContext && calls.init && calls.update && calls.final;
}

StreamCipherCalls lookUpChaCha20()
{
    StreamCipherCalls calls;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    OSSL_PROVIDER *provider = cipher ? const_cast<OSSL_PROVIDER *>(EVP_CIPHER_get0_provider(cipher)) : nullptr;
    const OSSL_DISPATCH *dispatch = provider ? implementationOf(provider, OSSL_OP_CIPHER, "ChaCha20") : nullptr;
    for (; dispatch && dispatch->function_id != 0; ++dispatch) {
        switch (dispatch->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: calls.newContext = OSSL_FUNC_cipher_newctx(dispatch); break;
        case OSSL_FUNC_CIPHER_FREECTX: calls.freeContext = OSSL_FUNC_cipher_freectx(dispatch); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: calls.init = OSSL_FUNC_cipher_encrypt_init(dispatch); break;
        case OSSL_FUNC_CIPHER_UPDATE: calls.update = OSSL_FUNC_cipher_update(dispatch); break;
        default: break;
        }
    }
    if (!provider || !complete(calls)) {
        EVP_CIPHER_free(cipher);
        return {};
    }
    calls.algorithm = cipher;
    calls.providerContext = OSSL_PROVIDER_get0_provider_ctx(provider);
    return calls;
}

MacCalls lookUpPoly1305()
{
    MacCalls calls;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    OSSL_PROVIDER *provider = mac ? const_cast<OSSL_PROVIDER *>(EVP_MAC_get0_provider(mac)) : nullptr;
    const OSSL_DISPATCH *dispatch = provider ? implementationOf(provider, OSSL_OP_MAC, "POLY1305") : nullptr;
    for (; dispatch && dispatch->function_id != 0; ++dispatch) {
        switch (dispatch->function_id) {
        case OSSL_FUNC_MAC_NEWCTX: calls.newContext = OSSL_FUNC_mac_newctx(dispatch); break;
        case OSSL_FUNC_MAC_FREECTX: calls.freeContext = OSSL_FUNC_mac_freectx(dispatch); break;
        case OSSL_FUNC_MAC_INIT: calls.init = OSSL_FUNC_mac_init(dispatch); break;
        case OSSL_FUNC_MAC_UPDATE: calls.update = OSSL_FUNC_mac_update(dispatch); break;
        case OSSL_FUNC_MAC_FINAL: calls.final = OSSL_FUNC_mac_final(dispatch); break;
        default: break;
        }
    }
    if (!provider || !complete(calls)) {
        EVP_MAC_free(mac);
        return {};
    }
    calls.algorithm = mac;
    calls.providerContext = OSSL_PROVIDER_get0_provider_ctx(provider);
    return calls;
}

}  // namespace

const StreamCipherCalls *chacha20Calls()
{
    static const StreamCipherCalls calls = lookUpChaCha20();
    return calls.newContext ? &calls : nullptr;
}

const MacCalls *poly1305Calls()
{
    static const MacCalls calls = lookUpPoly1305();
    return calls.newContext ? &calls : nullptr;
}

}  // namespace wgengine::crypto
