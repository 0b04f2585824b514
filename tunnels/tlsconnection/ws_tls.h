#pragma once

// TLS for the tunnel's own WebSocket client: the context with the client certificate and key
// from memory, and one client session on a connected socket.

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace wstls {

// The system's trust store, TLS 1.3 off (the UTM's data server speaks 1.2), and the certificate
// and key when given (both empty: none). Null when either is given but unusable.
SSL_CTX* createContext(const char* certificate, size_t certificateLength, const char* key, size_t keyLength);

// A client on `fd` that names `host` (SNI) and offers ALPN `alpn`. A server certificate that the
// system does not trust is accepted, with a log line, only when its public key (DER
// SubjectPublicKeyInfo) is `trustedKey`, which must outlive the session; the server's name must
// match `host` unless `skipHostCheck`. Null when the session cannot be made.
SSL* createClient(SSL_CTX* context, int fd, const char* host, const char* alpn, bool skipHostCheck,
                  std::string const* trustedKey);

// The DER SubjectPublicKeyInfo of a DER certificate; empty when it does not parse.
std::string publicKeyOf(const unsigned char* certificate, size_t length);

// The reason a failed TLS call gives: the certificate check's verdict, OpenSSL's error queue, or
// the socket's error; the error queue is emptied.
std::string failureText(SSL* ssl, int result);

} // namespace wstls
