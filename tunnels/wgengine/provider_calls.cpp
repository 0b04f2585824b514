/*
 * Finds the functions with which OpenSSL's provider implements ChaCha20 and Poly1305 and keeps
 * them as plain pointers. EVP fetches the algorithm, its provider is asked for the implementations
 * of that operation, and the needed functions are copied from the entry whose name matches. This
 * happens once per algorithm, in a static local. Later calls return the same result, also when the
 * look-up failed.
 */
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
        // Comparing the sizes first keeps a prefix from matching: "ChaCha20" has 8 characters and
        // must not be found in "ChaCha20-Poly1305". Case is ignored.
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
    // The array ends at an entry without names. A provider that offers nothing for the operation
    // may give null, which skips the loop.
    for (const OSSL_ALGORITHM *algorithm = algorithms; algorithm && algorithm->algorithm_names; ++algorithm) {
        if (goesBy(algorithm->algorithm_names, name)) {
            found = algorithm->implementation;
            break;
        }
    }
    // Each query is paired with this call, also when no name matched.
    OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
    return found;
}

// Takes each function the calls need from the implementation's dispatch table.
void take(StreamCipherCalls &calls, const OSSL_DISPATCH &function)
{
    // Functions the calls don't need are passed over. One that the table lacks leaves its pointer
    // null, which complete() then detects. The OSSL_FUNC helpers turn the table's untyped pointer
    // into the right function type.
    switch (function.function_id) {
    case OSSL_FUNC_CIPHER_NEWCTX: calls.newContext = OSSL_FUNC_cipher_newctx(&function); break;
    case OSSL_FUNC_CIPHER_FREECTX: calls.freeContext = OSSL_FUNC_cipher_freectx(&function); break;
    case OSSL_FUNC_CIPHER_ENCRYPT_INIT: calls.init = OSSL_FUNC_cipher_encrypt_init(&function); break;
    case OSSL_FUNC_CIPHER_UPDATE: calls.update = OSSL_FUNC_cipher_update(&function); break;
    default: break;
    }
}

void take(MacCalls &calls, const OSSL_DISPATCH &function)
{
    switch (function.function_id) {
    case OSSL_FUNC_MAC_NEWCTX: calls.newContext = OSSL_FUNC_mac_newctx(&function); break;
    case OSSL_FUNC_MAC_FREECTX: calls.freeContext = OSSL_FUNC_mac_freectx(&function); break;
    case OSSL_FUNC_MAC_INIT: calls.init = OSSL_FUNC_mac_init(&function); break;
    case OSSL_FUNC_MAC_UPDATE: calls.update = OSSL_FUNC_mac_update(&function); break;
    case OSSL_FUNC_MAC_FINAL: calls.final = OSSL_FUNC_mac_final(&function); break;
    default: break;
    }
}

bool complete(const StreamCipherCalls &calls)
{
    // A pointer added to the struct must be added both here and in take(), or a missing function
    // would go unnoticed until it is called.
    return calls.newContext && calls.freeContext && calls.init && calls.update;
}

bool complete(const MacCalls &calls)
{
    return calls.newContext && calls.freeContext && calls.init && calls.update && calls.final;
}

// The calls of `name` in the provider that EVP fetched `algorithm` (owned from here) from;
// empty calls, and the algorithm freed, when something is missing.
template <class Calls, class Algorithm>
Calls lookUp(Algorithm *algorithm, const OSSL_PROVIDER *(*providerOf)(const Algorithm *),
             void (*release)(Algorithm *), int operation, const char *name)
{
    Calls calls;
    // The getter returns a const provider, but the query functions take a non-const one. A failed
    // fetch gives null here and skips the steps below.
    OSSL_PROVIDER *provider = algorithm ? const_cast<OSSL_PROVIDER *>(providerOf(algorithm)) : nullptr;
    const OSSL_DISPATCH *dispatch = provider ? implementationOf(provider, operation, name) : nullptr;
    // A function id of 0 ends the dispatch table.
    for (; dispatch && dispatch->function_id != 0; ++dispatch)
        take(calls, *dispatch);
    // Also reached with a null algorithm after a failed fetch; the EVP free functions accept null.
    if (!provider || !complete(calls)) {
        release(algorithm);
        return {};
    }
    calls.algorithm = algorithm;  // held, so that its provider stays loaded
    calls.providerContext = OSSL_PROVIDER_get0_provider_ctx(provider);
    return calls;
}

}  // namespace

const StreamCipherCalls *chacha20Calls()
{
    // C++ initializes a static local once even when threads arrive together, so no lock is needed.
    // The fetched algorithm is kept for the rest of the process.
    static const StreamCipherCalls calls = lookUp<StreamCipherCalls>(
        EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr), EVP_CIPHER_get0_provider, EVP_CIPHER_free, OSSL_OP_CIPHER,
        "ChaCha20");
    // lookUp returns either complete or empty calls, so testing one pointer is enough.
    return calls.newContext ? &calls : nullptr;
}

const MacCalls *poly1305Calls()
{
    static const MacCalls calls = lookUp<MacCalls>(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_get0_provider,
                                                   EVP_MAC_free, OSSL_OP_MAC, "POLY1305");
    return calls.newContext ? &calls : nullptr;
}

}  // namespace wgengine::crypto
