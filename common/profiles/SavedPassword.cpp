/*
 * Turns passwords into saved text and back with OpenSSL, under one key held for the whole process.
 * generateGlobalPassword() or a successful setGlobalPassword() has to come before encryptAES() and
 * decryptAES(), which otherwise return empty text. Both derive the cipher key afresh on each call
 * and hold it in a SecretBytes. The key and its flag are plain globals without a lock, so setting
 * a key must not overlap with other calls here.
 */
#include "SavedPassword.h"

#include "UserProfilesLog.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr int keySize = 32;
constexpr int ivSize = 16;
constexpr int blockSize = 16;

std::array<unsigned char, keySize> globalPassword{};
// No key is better than the all-zero key: nothing is encrypted or decrypted without one.
bool globalPasswordSet = false;

// Wipes itself on every way out.
struct SecretBytes {
    explicit SecretBytes(size_t size) : bytes(size, 0) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // A copy would share the QByteArray's buffer; data() in the destructor would then detach and
    // wipe a new buffer instead of the original.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
    QByteArray bytes;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void randomBytes(unsigned char* buffer, int count)
{
    if (RAND_bytes(buffer, count) == 1)
        return;
    qCDebug(kavroUserProfiles) << "RAND_bytes failed";
    for (int i = 0; i < count; i += 4) {
        const quint32 value = QRandomGenerator::global()->generate();
        // Each 32-bit value fills four bytes, lowest first: 0x04030201 gives 1, 2, 3, 4. The
        // second bound stops inside a group when count is no multiple of four.
        for (int j = 0; j < 4 && i + j < count; ++j)
            buffer[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
}

bool deriveKey(SecretBytes& key)
{
    // The call returns the key length, 32 for this cipher. No initialisation vector is asked for,
    // as it travels with the saved text. Changing the digest or the round count would make
    // existing saved passwords unreadable.
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), nullptr, globalPassword.data(), keySize, 1, key.data(),
                          nullptr) == keySize;
}

bool keyAvailable()
{
    if (!globalPasswordSet)
        qCWarning(kavroUserProfiles) << "The key for saved passwords is not set";
    return globalPasswordSet;
}

} // namespace

// The caller has to store the returned text and hand it to setGlobalPassword() in later runs;
// passwords saved under an earlier key do not open with the new one.
QString generateGlobalPassword()
{
    qCDebug(kavroUserProfiles) << "generateGlobalPassword";
    randomBytes(globalPassword.data(), keySize);
    globalPasswordSet = true;
    SecretBytes copy(keySize);
    std::memcpy(copy.data(), globalPassword.data(), keySize);
    return QString::fromLatin1(copy.bytes.toBase64());
}

bool hasGlobalPassword()
{
    return globalPasswordSet;
}

bool setGlobalPassword(const QString& base64Key)
{
    qCDebug(kavroUserProfiles) << "setGlobalPassword";
    const QByteArray encoded = base64Key.toLatin1();
    SecretBytes newGlobalPassword(0);
    newGlobalPassword.bytes = QByteArray::fromBase64(encoded);
    // The size has to be checked before the copy, which reads 32 bytes whatever was decoded. On a
    // mismatch the old key and its flag stay untouched.
    if (newGlobalPassword.bytes.size() != keySize) {
        qCDebug(kavroUserProfiles).noquote()
            << QStringLiteral("newGlobalPassword.size() != sizeof(globalPassword) %1").arg(newGlobalPassword.bytes.size());
        return false;
    }
    std::memcpy(globalPassword.data(), newGlobalPassword.data(), keySize);
    globalPasswordSet = true;
    return true;
}

QString encryptAES(const QString& plainText)
{
    if (plainText.isEmpty()) {
        qCDebug(kavroUserProfiles) << "Plain text is empty";
        return {};
    }
    if (!keyAvailable())
        return {};

    SecretBytes key(keySize);
    SecretBytes plain(0);
    plain.bytes = plainText.toUtf8();
    // Room for the vector, the text and up to one block of padding. A 10-byte password reserves 16
    // + 10 + 16 = 42 bytes, its ciphertext takes 16, and truncate() below cuts the result to 32.
    QByteArray output(ivSize + plain.bytes.size() + blockSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    // A fresh vector makes the same password give a different saved text each time. It stays in
    // front, where decryptAES() expects it.
    randomBytes(out, ivSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    if (!ctx || !deriveKey(key)
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), out) != 1
        || EVP_EncryptUpdate(ctx.get(), out + ivSize, &written, plain.data(), static_cast<int>(plain.bytes.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + ivSize + written, &finalWritten) != 1) {
        qCDebug(kavroUserProfiles) << "encryptAES failed";
        return {};
    }
    output.truncate(ivSize + written + finalWritten);
    return QString::fromLatin1(output.toBase64());
}

QString decryptAES(const QString& savedText)
{
    const QByteArray data = QByteArray::fromBase64(savedText.toLatin1());
    // Padding adds at least one byte, so even the shortest password fills one block after the
    // vector: 32 bytes in all.
    if (data.size() < ivSize + blockSize) {
        qCDebug(kavroUserProfiles).noquote() << QStringLiteral("Incorrect encrypted data size = %1").arg(data.size());
        return {};
    }
    if (!keyAvailable())
        return {};

    SecretBytes key(keySize);
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    const int cipherSize = static_cast<int>(data.size()) - ivSize;
    SecretBytes plain(static_cast<size_t>(cipherSize + blockSize));

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    if (!ctx || !deriveKey(key)
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), in) != 1
        || EVP_DecryptUpdate(ctx.get(), plain.data(), &written, in + ivSize, cipherSize) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalWritten) != 1) {
        qCDebug(kavroUserProfiles) << "decryptAES failed";
        return {};
    }
    // The format has no check of its own: a wrong key passes the padding check now and then and
    // yields bytes that are no text. Taken as a password, they would be saved again in place of
    // the one the right key still opens.
    QStringDecoder toText(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in this conversion to QString, so hasError() can be asked only afterwards.
    // Stateless makes a character cut off at the end count as an error too.
    QString text = toText(QByteArrayView(plain.bytes.constData(), written + finalWritten));
    if (toText.hasError()) {
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
        qCDebug(kavroUserProfiles) << "decryptAES failed";
        return {};
    }
    return text;
}
