/*
 * Sets up OpenSSL for a client connection and turns its failures into text. createContext makes
 * the shared settings and installs verifyServer, and createClient makes a session from them for
 * one socket. The trusted key reaches verifyServer through a pointer stored on that session, so it
 * is looked up during the handshake, not when the session is made. Functions that may leave
 * entries in OpenSSL's per-thread error queue empty it before returning, because SSL_get_error
 * consults that queue for later calls.
 */
#include "ws_tls.h"

#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace wstls {

namespace {

constexpr size_t ReadBufferSize = 64 * 1024; // several records per receive

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(const char* text, size_t length)
{
    // The BIO reads the text in place without copying it, so the text must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(text, static_cast<int>(length)));
}

bool useCertificate(SSL_CTX* context, const char* text, size_t length)
{
    BioPtr bio = memoryBio(text, length);
    // Reads one certificate; later ones in the same text are not loaded.
    X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    const bool used = certificate != nullptr && SSL_CTX_use_certificate(context, certificate) == 1;
    // The context holds its own reference after a successful use, so ours is dropped on both
    // paths. Freeing null does nothing.
    X509_free(certificate);
    return used;
}

bool useKey(SSL_CTX* context, const char* text, size_t length)
{
    BioPtr bio = memoryBio(text, length);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    const bool used = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    return used;
}

std::string publicKeyText(X509* certificate)
{
    // The key is borrowed from the certificate and must not be freed here; the buffer i2d_PUBKEY
    // allocates must be. A null certificate or a failed encoding gives an empty string.
    EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    unsigned char* der = nullptr;
    const int length = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
    std::string text;
    if (length > 0)
        text.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return text;
}

// The verdicts that say only that the system does not vouch for the certificate.
bool isUntrusted(int error)
{
    // Expiry and a name mismatch, for example, fall to the default, so a matching key cannot
    // excuse them.
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Whoever sits between the agent and the data port must not hold the tunnel: a certificate the
// system does not trust passes only when it carries the key the control channel's peer proved
// it holds. Every other verdict stands.
int verifyServer(int preverified, X509_STORE_CTX* store)
{
    const int error = X509_STORE_CTX_get_error(store);
    if (preverified || !isUntrusted(error))
        return preverified;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* trusted = ssl != nullptr ? static_cast<const std::string*>(SSL_get_app_data(ssl)) : nullptr;
    // The key compared is that of the server's own certificate, even when the verdict concerns an
    // issuer further up the chain. An empty trusted key never matches, which matters because
    // publicKeyText also returns empty on failure.
    if (trusted != nullptr && !trusted->empty() && publicKeyText(X509_STORE_CTX_get0_cert(store)) == *trusted) {
        _lws_log(LLL_NOTICE, "accepting the control channel's certificate\n");
        // Clears the verdict as well as passing it; otherwise SSL_get_verify_result would keep it
        // and failureText would blame the certificate for a later, unrelated error.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    _lws_log(LLL_WARN, "refusing a server certificate that is not the control channel's: %s\n",
             X509_verify_cert_error_string(error));
    return 0;
}

bool isAddress(const char* host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// ALPN's wire form: each name behind its length.
std::string alpnList(const char* name)
{
    // "sctp" becomes the byte 4 followed by its four letters, 5 bytes in all. The length has to
    // fit one byte.
    std::string list(1, static_cast<char>(std::strlen(name)));
    return list.append(name);
}

} // namespace

SSL_CTX* createContext(const char* certificate, size_t certificateLength, const char* key, size_t keyLength)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return nullptr;
    SSL_CTX_set_options(context, SSL_OP_NO_TLSv1_3 | SSL_OP_NO_COMPRESSION);
    // A write may finish after part of the data, and a retry may pass the same bytes from a
    // different address, as happens when a buffer is reallocated in between.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read-ahead lets one receive fetch more than the current record; the larger buffer gives it
    // room for several.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, ReadBufferSize);
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyServer);
    // The pair is checked against each other only when both were given; either one alone is
    // accepted if it loads.
    const bool usable = (certificateLength == 0 || useCertificate(context, certificate, certificateLength))
        && (keyLength == 0 || useKey(context, key, keyLength))
        && (certificateLength == 0 || keyLength == 0 || SSL_CTX_check_private_key(context) == 1);
    ERR_clear_error();
    if (!usable) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

std::string publicKeyOf(const unsigned char* certificate, size_t length)
{
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* cursor = certificate;
    X509* parsed = length > 0 ? d2i_X509(nullptr, &cursor, static_cast<long>(length)) : nullptr;
    std::string text = publicKeyText(parsed);
    X509_free(parsed);
    ERR_clear_error();
    return text;
}

SSL* createClient(SSL_CTX* context, int fd, const char* host, const char* alpn, bool skipHostCheck,
                  std::string const* trustedKey)
{
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr)
        return nullptr;
    // Only the pointer is stored; the cast is there because app data takes a non-const void
    // pointer, and verifyServer reads it back as const.
    SSL_set_app_data(ssl, const_cast<std::string*>(trustedKey));
    const std::string protocols = alpnList(alpn);
    // SSL_set_alpn_protos returns 0 on success, unlike the calls around it.
    bool ready = SSL_set_fd(ssl, fd) == 1
        && SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protocols.data()),
                               static_cast<unsigned int>(protocols.size())) == 0;
    // Without a host there is neither SNI nor a name check; the chain is still verified.
    if (ready && host != nullptr && *host != '\0') {
        // SNI carries DNS names only, so an address is not sent.
        if (!isAddress(host))
            ready = SSL_set_tlsext_host_name(ssl, host) == 1;
        if (ready && !skipHostCheck) {
            // Refuses patterns such as "w*.example.com"; "*.example.com" still matches.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ready = SSL_set1_host(ssl, host) == 1;
        }
    }
    if (!ready) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

std::string failureText(SSL* ssl, int result)
{
    // Has to run before the queue is emptied, since its answer depends on it.
    const int error = SSL_get_error(ssl, result);
    std::string text;
    const long verdict = SSL_get_verify_result(ssl);
    // The verdict comes first because the queue would only say that verification failed, not why.
    if (verdict != X509_V_OK) {
        text = std::string("server certificate: ") + X509_verify_cert_error_string(verdict);
    } else if (const unsigned long queued = ERR_peek_error();
               queued != 0 && ERR_GET_REASON(queued) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        char reason[256];
        ERR_error_string_n(queued, reason, sizeof reason);
        text = reason;
    } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
        text = std::strerror(errno);
    } else {
        text = "read failed"; // the peer ended the connection
    }
    ERR_clear_error();
    return text;
}

} // namespace wstls
