/*
 * Reads a certificate and its private key from one PEM file into an OpenSSL context and converts
 * them to Qt objects through PEM text in memory. The constructor loads, checks the dates and then
 * checks that the pair matches, throwing at the first failure, so a constructed object holds both.
 * The other methods borrow their pointers from the context, which owns them. The error queue is
 * cleared ahead of OpenSSL calls so that a reported code does not stem from earlier work.
 */
#include "CertificateLoader.h"

#include <QString>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace {

// Reports the oldest queued error and drops the rest. The code is padded to eight places with
// spaces, not zeros: 0x0A000086 reads "0x a000086", and an empty queue gives seven spaces and a 0.
[[noreturn]] void throwWithCode(const char* text)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const QString message = QStringLiteral("%1, error 0x%2")
                                .arg(QLatin1String(text))
                                .arg(static_cast<qulonglong>(code), 8, 16, QLatin1Char(' '));
    throw std::runtime_error(message.toUtf8().toStdString());
}

// The key file is read without a terminal: an encrypted key fails instead of prompting.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr newMemoryBio()
{
    return BioPtr(BIO_new(BIO_s_mem()));
}

// Frees the BIO and reports a failing BIO_free as its own error.
void freeBio(BioPtr& bio)
{
    // Released first, so the deleter cannot free the BIO a second time when this throws.
    if (BIO_free(bio.release()) != 1)
        throw std::runtime_error("BIO_free failed");
}

} // namespace

CertificateLoader::CertificateLoader(const char* path)
{
    ERR_clear_error();
    context.reset(SSL_CTX_new(TLS_client_method()));
    if (!context)
        throwWithCode("Unable to initialize SSL context");
    // Must precede the key load, which takes the callback from the context.
    SSL_CTX_set_default_passwd_cb(context.get(), refusePassphrase);

    ERR_clear_error();
    if (SSL_CTX_use_certificate_file(context.get(), path, SSL_FILETYPE_PEM) != 1)
        throwWithCode("SSL_CTX_use_certificate_file failed");
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(context.get(), path, SSL_FILETYPE_PEM) != 1)
        throwWithCode("SSL_CTX_use_PrivateKey_file failed");
    ERR_clear_error();
    // A get0 pointer is borrowed: it lives as long as the context and must not be freed here.
    X509* certificate = SSL_CTX_get0_certificate(context.get());
    if (!certificate)
        throwWithCode("Unable to load certificate");
    EVP_PKEY* key = SSL_CTX_get0_privatekey(context.get());
    if (!key)
        throwWithCode("Unable to load private key");

    checkChertValidAt(nullptr);

    ERR_clear_error();
    if (X509_check_private_key(certificate, key) != 1)
        throwWithCode("X509_check_private_key failed");
}

void CertificateLoader::checkChertValidAt(time_t* at) const
{
    ERR_clear_error();
    X509* certificate = context ? SSL_CTX_get0_certificate(context.get()) : nullptr;
    if (!certificate)
        throwWithCode("Certificate should be already loaded");

    // X509_cmp_time returns 0 only for an error, never for equal times; a field equal to `at`
    // counts as earlier and gives -1. A certificate is therefore accepted from the very second of
    // notBefore, but already refused at the second of notAfter.
    const int notBefore = X509_cmp_time(X509_get0_notBefore(certificate), at);
    if (notBefore == 0)
        throw std::runtime_error("Error in certificate not before field");
    if (notBefore > 0)
        throw std::runtime_error("Certificate not yet valid");

    const int notAfter = X509_cmp_time(X509_get0_notAfter(certificate), at);
    if (notAfter == 0)
        throw std::runtime_error("Error in certificate not after field");
    if (notAfter < 0)
        throw std::runtime_error("Certificate has expired");
}

QSslCertificate CertificateLoader::getCertificate() const
{
    ERR_clear_error();
    X509* certificate = context ? SSL_CTX_get0_certificate(context.get()) : nullptr;
    if (!certificate)
        throwWithCode("Certificate should be already loaded");

    BioPtr bio = newMemoryBio();
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        throwWithCode("PEM_write_bio_X509 failed");
    BUF_MEM* buffer = nullptr;
    if (BIO_get_mem_ptr(bio.get(), &buffer) != 1 || !buffer || !buffer->data || buffer->length == 0)
        throwWithCode("BIO_get_mem_ptr for certificate failed");

    // Copies the bytes, because the buffer belongs to the BIO and goes with it.
    const QByteArray pem(buffer->data, static_cast<qsizetype>(buffer->length));
    freeBio(bio);
    return QSslCertificate(pem, QSsl::Pem);
}

QSslKey CertificateLoader::getPrivateKey() const
{
    ERR_clear_error();
    EVP_PKEY* key = context ? SSL_CTX_get0_privatekey(context.get()) : nullptr;
    if (!key)
        throwWithCode("Private key should be already loaded");

    BioPtr bio = newMemoryBio();
    // Without a cipher the key is written unencrypted, which is why the memory is wiped below.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throwWithCode("PEM_write_bio_PKCS8PrivateKey failed");
    BUF_MEM* buffer = nullptr;
    if (BIO_get_mem_ptr(bio.get(), &buffer) != 1 || !buffer || !buffer->data || buffer->length == 0) {
        // Wipes the whole allocation (max), not just the part in use (length).
        if (buffer && buffer->data)
            OPENSSL_cleanse(buffer->data, buffer->max);
        throwWithCode("BIO_get_mem_ptr for private key failed");
    }

    QByteArray pem(buffer->data, static_cast<qsizetype>(buffer->length));
    QSslKey result(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
    // Both plain copies, the array and the BIO's buffer, are overwritten once Qt has parsed the
    // key. This has to come before freeBio, after which the buffer pointer is no longer valid.
    OPENSSL_cleanse(pem.data(), static_cast<size_t>(pem.size()));
    OPENSSL_cleanse(buffer->data, buffer->max);
    freeBio(bio);
    return result;
}
