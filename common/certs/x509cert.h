#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

// A fresh key pair with a self-signed certificate for it, given out as PEM text or DER bytes.
// Every failure throws std::runtime_error: a fixed prefix followed by OpenSSL's error string.
class X509Certificate {
public:
    // Numerically the OpenSSL NID of the algorithm.
    enum class KeyType : int {
        Rsa = 6,
        Ec = 408,
        Ed25519 = 1087,
    };

    X509Certificate(const std::string& commonName, int64_t expiresAfter, KeyType keyType);
    ~X509Certificate();

    X509Certificate(const X509Certificate& other);
    X509Certificate& operator=(const X509Certificate& other);
    X509Certificate(X509Certificate&& other) noexcept;
    X509Certificate& operator=(X509Certificate&& other) noexcept;

    std::string getCert() const;
    std::string getPrivateKey() const;
    std::string getPublicKey() const;
    std::vector<uint8_t> getCertDer() const;
    std::vector<uint8_t> getPrivateKeyDer() const;
    std::vector<uint8_t> getPublicKeyDer() const;
    std::string getCommonName() const;

    // Private key then certificate, PEM; the file is readable by its owner only.
    void saveToPemFile(const std::filesystem::path& path);
    void saveToDerFile(const std::filesystem::path& path) const;

    // Subject entries every generated certificate carries besides its common name.
    static const std::unordered_map<std::string, std::string> defaultSubjectFields;

private:
    struct X509Deleter {
        void operator()(X509* x) const { X509_free(x); }
    };
    struct PkeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };

    void generateKeyPair(KeyType keyType);
    void setVersion(uint8_t version);
    void setSerialNumber(unsigned bytes);
    void setNotAfter(unsigned days);
    void setNotBefore();
    void setSubjectName(const std::string& field, const std::string& value);
    void setCommonName(const std::string& commonName);
    void setIssuer(X509* issuer);
    void setPublicKey();
    void sign();

    X509* requireCertificate() const;
    EVP_PKEY* requireKey() const;

    std::unique_ptr<X509, X509Deleter> certificate;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> keyPair;
};
