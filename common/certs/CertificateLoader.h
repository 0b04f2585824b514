#pragma once

#include <QSslCertificate>
#include <QSslKey>

#include <ctime>
#include <memory>

#include <openssl/ssl.h>

// Loads a certificate and its private key from one PEM file, checks that the certificate is valid
// now and that the key belongs to it, and hands both to Qt. Failures throw std::runtime_error whose
// text ends in ", error 0x%1" with the OpenSSL error code.
class CertificateLoader {
public:
    explicit CertificateLoader(const char* path);

    CertificateLoader(const CertificateLoader&) = delete;
    CertificateLoader& operator=(const CertificateLoader&) = delete;

    // Null `at` means now. Returns normally when valid, throws otherwise.
    void checkChertValidAt(time_t* at) const;

    QSslCertificate getCertificate() const;
    // PKCS#8 PEM read as an RSA key: a key of another algorithm gives a null QSslKey.
    QSslKey getPrivateKey() const;

private:
    struct SslCtxDeleter {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    std::unique_ptr<SSL_CTX, SslCtxDeleter> context;
};
