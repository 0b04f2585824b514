#pragma once

// Writes PEM files with a certificate of a chosen validity window and key, for loader tests.

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace certfixture {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey rsaKey()
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

inline Pkey ecKey()
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

struct Options {
    long notBeforeOffset = -3600; // seconds from now
    long notAfterOffset = 3600;
    bool writeKey = true;
    EVP_PKEY* keyInFile = nullptr; // default: the certificate's own key
    bool encryptKey = false;
};

// Self-signed certificate for `key`, written with the options' key into `path`.
inline void writeCertFile(const QString& path, EVP_PKEY* key, const Options& options = {})
{
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    time_t now = time(nullptr);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_time_adj(X509_getm_notBefore(cert.get()), options.notBeforeOffset, &now);
    X509_time_adj(X509_getm_notAfter(cert.get()), options.notAfterOffset, &now);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        throw std::runtime_error("fixture: signing failed");

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.toUtf8().constData(), "wb"), BIO_free);
    if (!bio)
        throw std::runtime_error("fixture: cannot write file");
    PEM_write_bio_X509(bio.get(), cert.get());
    if (options.writeKey) {
        EVP_PKEY* fileKey = options.keyInFile ? options.keyInFile : key;
        const char pass[] = "secret";
        if (options.encryptKey)
            PEM_write_bio_PKCS8PrivateKey(bio.get(), fileKey, EVP_aes_256_cbc(), pass, sizeof(pass) - 1, nullptr, nullptr);
        else
            PEM_write_bio_PKCS8PrivateKey(bio.get(), fileKey, nullptr, nullptr, 0, nullptr, nullptr);
    }
}

} // namespace certfixture
