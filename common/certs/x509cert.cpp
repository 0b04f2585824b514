/*
 * Creates a key pair, builds an X.509 certificate around its public half, signs it with the
 * private half, and gives both out as PEM text, DER bytes or files. The constructor does all the
 * building: each private setter fills one part of the X509 object, and sign() runs last because
 * the signature covers what was set before it. The getters and file writers then start from
 * requireCertificate() or requireKey(), which reject an object emptied by a move. Those two and
 * the constructor also clear OpenSSL's per-thread error queue, so that text added by fail()
 * belongs to the current operation.
 */
#include "x509cert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace {

constexpr int rsaKeyBits = 2048;
constexpr unsigned serialNumberBytes = 20;
// An inclusive bound that is also the size of the buffer in setSerialNumber; raising
// serialNumberBytes above it makes the constructor throw.
constexpr unsigned maxSerialNumberBytes = 20;
constexpr long secondsPerDay = 86400;
// 23 hours, so that a peer whose clock lags a little still accepts a fresh certificate.
constexpr long notBeforeBackdateSeconds = 82800;

std::string openSslError()
{
    // Takes the oldest queued error, normally the one nearest the cause, and drops the rest so
    // they cannot surface in a later message. An empty queue gives empty text, leaving the
    // exception with its prefix alone.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[1024] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

[[noreturn]] void fail(const std::string& prefix)
{
    throw std::runtime_error(prefix + openSslError());
}

// These deleters let the helpers leave through fail() at any step: what the smart pointers own by
// then is freed while the stack unwinds.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// A distinct type from the deleter nested in X509Certificate, so a PkeyPtr cannot be moved into
// keyPair directly; generateKeyPair hands the raw pointer over with release().
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

BioPtr newMemoryBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        fail("Can't allocate BIO ");
    return bio;
}

// Copies the BIO's text out; with `secret` the BIO's buffer is wiped before it is freed.
std::string takeBioText(BioPtr& bio, bool secret)
{
    BUF_MEM* buffer = nullptr;
    // Only lends the BIO's own buffer, which the BIO still frees. The text is taken by length, as
    // no terminating NUL is promised.
    BIO_get_mem_ptr(bio.get(), &buffer);
    std::string text;
    if (buffer && buffer->data) {
        text.assign(buffer->data, buffer->length);
        // Wipes max, the allocated size, rather than length, so bytes beyond the current text are
        // cleared too.
        if (secret)
            OPENSSL_cleanse(buffer->data, buffer->max);
    }
    return text;
}

PkeyPtr generateEd25519()
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx)
        fail("Failed to create Ed25519 context: ");
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0)
        fail("Failed to initialize Ed25519 key generation: ");
    // Must start as null: EVP_PKEY_keygen then allocates the key, and the caller owns it.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        fail("Failed to generate Ed25519 key: ");
    return PkeyPtr(key);
}

// Takes two stages where Ed25519 needs one: the first context produces a parameter object naming
// the P-256 curve, and the second uses that object as the template for the key.
PkeyPtr generateEc()
{
    PkeyCtxPtr paramCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!paramCtx)
        fail("Failed to create EC parameter context: ");
    if (EVP_PKEY_paramgen_init(paramCtx.get()) <= 0)
        fail("Failed to initialize parameter generation: ");
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(paramCtx.get(), NID_X9_62_prime256v1) <= 0)
        fail("Failed to set curve: ");
    EVP_PKEY* rawParams = nullptr;
    if (EVP_PKEY_paramgen(paramCtx.get(), &rawParams) <= 0)
        fail("Failed to generate parameters: ");
    PkeyPtr params(rawParams);

    PkeyCtxPtr keyCtx(EVP_PKEY_CTX_new(params.get(), nullptr));
    if (!keyCtx)
        fail("Failed to create key generation context: ");
    if (EVP_PKEY_keygen_init(keyCtx.get()) <= 0)
        fail("Failed to initialize key generation: ");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(keyCtx.get(), &key) <= 0)
        fail("Failed to generate EC key: ");
    return PkeyPtr(key);
}

// The serial number's DER content must be a positive integer of at most 20 octets without
// a leading zero octet: the top bit is cleared and the first octet kept non-zero.
void makeSerialPositive(unsigned char* bytes)
{
    // A first octet of 0xA5 becomes 0x25 and is kept. Both 0x80 and 0x00 end up as 0x00 and are
    // redrawn until one of the low seven bits is set; the other octets stay as they were.
    bytes[0] &= 0x7f;
    while (bytes[0] == 0) {
        if (RAND_bytes(bytes, 1) != 1)
            fail("Error in setSerialNumber, RAND_bytes failed  ");
        bytes[0] &= 0x7f;
    }
}

} // namespace

// An unordered_map promises no iteration order, so the constructor names the fields itself and
// reads them with at(), which throws for a key removed from here.
const std::unordered_map<std::string, std::string> X509Certificate::defaultSubjectFields = {
    {"C", "RU"}, {"ST", "MSK"}, {"L", "City"}, {"O", "Kavro"}, {"OU", "Dev"},
};

// expiresAfter counts days from now. A throw at any step frees the members already built, so no
// half-made certificate escapes.
X509Certificate::X509Certificate(const std::string& commonName, int64_t expiresAfter, KeyType keyType)
    : certificate(X509_new())
{
    ERR_clear_error();
    generateKeyPair(keyType);
    if (expiresAfter <= 0)
        throw std::runtime_error("Failed to create certificate, expiresAfter must be greater than 0");
    if (!certificate)
        throw std::runtime_error("Failed to create certificate, allocation problems");

    // The encoded version counts from zero, so 2 means X.509 version 3.
    setVersion(2);
    setSerialNumber(serialNumberBytes);
    setNotAfter(static_cast<unsigned>(static_cast<uint32_t>(expiresAfter)));
    setNotBefore();
    setCommonName(commonName);
    // Fixed order of the remaining subject entries: OU, L, O, ST, C.
    for (const char* field : {"OU", "L", "O", "ST", "C"})
        setSubjectName(field, defaultSubjectFields.at(field));
    // Copies the subject as it stands now, so it has to follow the last subject entry; subject and
    // issuer must match in a self-signed certificate.
    setIssuer(certificate.get());
    setPublicKey();
    sign();
}

X509Certificate::~X509Certificate() = default;

// Duplicates both OpenSSL objects, so the copy shares neither with the source. A null member stays
// null, which makes the copy of a moved-from object empty as well.
X509Certificate::X509Certificate(const X509Certificate& other)
    : certificate(other.certificate ? X509_dup(other.certificate.get()) : nullptr)
    , keyPair(other.keyPair ? EVP_PKEY_dup(other.keyPair.get()) : nullptr)
{
}

X509Certificate& X509Certificate::operator=(const X509Certificate& other)
{
    if (this != &other) {
        certificate.reset(other.certificate ? X509_dup(other.certificate.get()) : nullptr);
        keyPair.reset(other.keyPair ? EVP_PKEY_dup(other.keyPair.get()) : nullptr);
    }
    return *this;
}

// Moving leaves the source with two null pointers; its getters then throw until it is assigned to
// again.
X509Certificate::X509Certificate(X509Certificate&& other) noexcept = default;
X509Certificate& X509Certificate::operator=(X509Certificate&& other) noexcept = default;

void X509Certificate::generateKeyPair(KeyType keyType)
{
    switch (keyType) {
    case KeyType::Ed25519:
        keyPair.reset(generateEd25519().release());
        break;
    case KeyType::Ec:
        keyPair.reset(generateEc().release());
        break;
    case KeyType::Rsa:
        // The key size travels through a variadic argument that OpenSSL reads as size_t, so the
        // cast is required: a plain int could be read with the wrong width.
        keyPair.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaKeyBits)));
        break;
    default:
        throw std::runtime_error("Unsupported key type");
    }
    if (!keyPair)
        fail("Failed to generate key pair: ");
}

void X509Certificate::setVersion(uint8_t version)
{
    if (X509_set_version(certificate.get(), version) != 1)
        fail("Error in setVersion, at X509_set_version ");
}

// Accepts 1 to 20 bytes. The random bytes are adjusted before they are stored, since the integer
// is written from them as a big-endian magnitude.
void X509Certificate::setSerialNumber(unsigned bytes)
{
    if (bytes == 0)
        throw std::runtime_error("Error in setSerialNumber, bytes must be greater than 0 bytes");
    if (bytes > maxSerialNumberBytes)
        throw std::runtime_error("Error in setSerialNumber, bytes must be less than 20 bytes");

    unsigned char serial[maxSerialNumberBytes];
    if (RAND_bytes(serial, static_cast<int>(bytes)) != 1)
        fail("Error in setSerialNumber, RAND_bytes failed  ");
    makeSerialPositive(serial);

    // Points into the certificate, so the bytes are set in place and the pointer must not be
    // freed.
    ASN1_INTEGER* number = X509_get_serialNumber(certificate.get());
    if (!number)
        fail("Error in setSerialNumber, X509_get_serialNumber failed  ");
    if (ASN1_STRING_set(number, serial, static_cast<int>(bytes)) != 1)
        fail("Error in setSerialNumber, ASN1_STRING_set failed  ");
}

// Converts days to a second offset from the current time: 365 days give 365 * 86400 = 31536000
// seconds.
void X509Certificate::setNotAfter(unsigned days)
{
    ASN1_TIME* notAfter = X509_getm_notAfter(certificate.get());
    if (!notAfter)
        fail("Error in setNotAfter, at X509_getm_notAfter ");
    time_t now = time(nullptr);
    if (!X509_time_adj(notAfter, static_cast<long>(days) * secondsPerDay, &now))
        fail("Error in setNotAfter, at X509_time_adj ");
}

// Shifts the start back from the current time, so a certificate made at 12:00 is valid from 13:00
// the day before. The whole validity span is therefore the requested days plus 23 hours.
void X509Certificate::setNotBefore()
{
    ASN1_TIME* notBefore = X509_getm_notBefore(certificate.get());
    if (!notBefore)
        fail("Error in setNotBefore, at X509_getm_notBefore ");
    time_t now = time(nullptr);
    if (!X509_time_adj(notBefore, -notBeforeBackdateSeconds, &now))
        fail("Error in setNotBefore, at X509_time_adj ");
}

// Appends an entry as its own name component (position -1, set 0), so call order is the order in
// the subject, and repeating a field adds a second entry instead of replacing the first. OpenSSL
// checks the length limits of standard fields: a common name that is empty or longer than 64
// characters ends in the throw.
void X509Certificate::setSubjectName(const std::string& field, const std::string& value)
{
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (!name)
        fail("Error in setSubjectName, at X509_get_subject_name ");
    // UTF-8, so that a login in any script comes back unchanged.
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        fail("Error in setSubjectName, at X509_NAME_add_entry_by_txt ");
}

void X509Certificate::setCommonName(const std::string& commonName)
{
    setSubjectName("CN", commonName);
}

void X509Certificate::setIssuer(X509* issuer)
{
    X509_NAME* name = X509_get_subject_name(issuer);
    if (!name)
        fail("Error in setIssuer, allocation error ");
    if (X509_set_issuer_name(certificate.get(), name) != 1)
        fail("Error in setIssuer, at X509_set_issuer_name ");
}

void X509Certificate::setPublicKey()
{
    if (X509_set_pubkey(certificate.get(), keyPair.get()) != 1)
        fail("Error in setPublicKey, at X509_set_pubkey ");
}

void X509Certificate::sign()
{
    // Ed25519 hashes internally and OpenSSL refuses a separate digest for it, so the pointer stays
    // null in that case; RSA and EC sign a SHA-256 digest.
    const EVP_MD* digest = nullptr;
    switch (EVP_PKEY_get_base_id(keyPair.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
        digest = EVP_sha256();
        break;
    case EVP_PKEY_ED25519:
        break;
    default:
        throw std::runtime_error("Unsupported key type for signing");
    }
    // X509_sign returns the signature's size on success, not 1, hence the comparison with zero.
    if (X509_sign(certificate.get(), keyPair.get(), digest) <= 0)
        fail("Failed to sign certificate ");
}

// The returned pointer is still owned by this object; callers must not free it.
X509* X509Certificate::requireCertificate() const
{
    ERR_clear_error();
    if (!certificate)
        throw std::runtime_error("Certificate object holds no certificate");
    return certificate.get();
}

EVP_PKEY* X509Certificate::requireKey() const
{
    ERR_clear_error();
    if (!keyPair)
        throw std::runtime_error("Certificate object holds no key");
    return keyPair.get();
}

std::string X509Certificate::getCert() const
{
    X509* cert = requireCertificate();
    BioPtr bio = newMemoryBio();
    if (PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("Can't getCert PEM_write_bio_X509 failed ");
    return takeBioText(bio, false);
}

// Writes unencrypted PKCS#8, as no cipher or passphrase is passed, so the caller has to protect
// the returned text.
std::string X509Certificate::getPrivateKey() const
{
    EVP_PKEY* key = requireKey();
    BioPtr bio = newMemoryBio();
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        // Called for its wipe of whatever was written before the failure; the returned text is not
        // used.
        takeBioText(bio, true);
        throw std::runtime_error("Error writing private key.");
    }
    return takeBioText(bio, true);
}

std::string X509Certificate::getPublicKey() const
{
    EVP_PKEY* key = requireKey();
    BioPtr bio = newMemoryBio();
    if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Error writing public key.");
    }
    return takeBioText(bio, false);
}

std::vector<uint8_t> X509Certificate::getCertDer() const
{
    X509* cert = requireCertificate();
    // The first call, with no output, only measures; the second one writes and has to report the
    // same size.
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0)
        fail("Failed to determine DER size: ");
    std::vector<uint8_t> der(static_cast<size_t>(size), 0);
    // i2d functions advance the pointer they are given past the written bytes, so they get a
    // separate variable.
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != size)
        fail("Failed to convert certificate to DER: ");
    return der;
}

// The layout depends on the key type: RSA and EC keys come out in their traditional formats and
// Ed25519 as PKCS#8, whereas getPrivateKey() gives PKCS#8 for all three.
std::vector<uint8_t> X509Certificate::getPrivateKeyDer() const
{
    EVP_PKEY* key = requireKey();
    const int size = i2d_PrivateKey(key, nullptr);
    if (size <= 0)
        fail("Failed to determine private key DER size: ");
    std::vector<uint8_t> der(static_cast<size_t>(size), 0);
    unsigned char* out = der.data();
    if (i2d_PrivateKey(key, &out) != size) {
        OPENSSL_cleanse(der.data(), der.size());
        fail("Failed to convert private key to DER: ");
    }
    return der;
}

// Encodes a SubjectPublicKeyInfo, the same structure that getPublicKey() wraps in PEM.
std::vector<uint8_t> X509Certificate::getPublicKeyDer() const
{
    EVP_PKEY* key = requireKey();
    const int size = i2d_PUBKEY(key, nullptr);
    if (size <= 0)
        fail("Failed to determine public key DER size: ");
    std::vector<uint8_t> der(static_cast<size_t>(size), 0);
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key, &out) != size)
        fail("Failed to convert public key to DER: ");
    return der;
}

std::string X509Certificate::getCommonName() const
{
    X509* cert = requireCertificate();
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject)
        fail("Can't get common name, X509_get_subject_name failed ");
    // Searching from -1 starts at the first entry, so the first common name wins if there are
    // several.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        fail("Can't get common name, X509_NAME_get_index_by_NID failed ");
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        fail("Can't get common name, ASN1_STRING_to_UTF8 failed ");
    // Built from the reported length, then the buffer that OpenSSL allocated for the conversion is
    // released.
    std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

void X509Certificate::saveToPemFile(const std::filesystem::path& path)
{
    // Both parts are checked before the file is opened, because opening truncates it: an empty
    // object throws and leaves an existing file as it was.
    X509* cert = requireCertificate();
    EVP_PKEY* key = requireKey();

    // Owner-only from creation on; an existing file keeps no wider mode either.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        throw std::runtime_error("Can't open file: " + path.string() + " " + std::strerror(errno));
    // The mode given to open() applies only when it creates the file, so an existing one is
    // narrowed here, before any key bytes are written.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("Can't open file: " + path.string() + " " + std::strerror(error));
    }
    // With BIO_CLOSE the BIO owns the descriptor and closes it on every later exit; only when no
    // BIO was created must it be closed by hand.
    BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        fail("Can't allocate BIO ");
    }
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("");
    if (PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("");
    if (BIO_flush(bio.get()) != 1)
        fail("");
}

void X509Certificate::saveToDerFile(const std::filesystem::path& path) const
{
    // Encoded before the file is opened, so an encoding failure does not truncate an existing
    // file.
    const std::vector<uint8_t> der = getCertDer();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::runtime_error(std::string("Failed to open file for writing: ") + std::strerror(errno));
    file.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // Pushes the buffered bytes out now so that the check below sees a write error; the stream's
    // destructor would not report it.
    file.flush();
    if (!file)
        throw std::runtime_error(std::string("Failed to write DER data to file: ") + std::strerror(errno));
}
