#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace wgengine::crypto {

namespace {

// Fetched once: implicit fetches on every call cost a provider look-up each.
const EVP_MD *blake2s256()
{
    static EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}

EVP_MAC *fetchedMac(const char *name)
{
    return EVP_MAC_fetch(nullptr, name, nullptr);
}

EVP_MAC *blake2sMac()
{
    static EVP_MAC *m = fetchedMac("BLAKE2SMAC");
    return m;
}

EVP_MAC *hmacMac()
{
    static EVP_MAC *m = fetchedMac("HMAC");
    return m;
}

const EVP_CIPHER *chachaPoly()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}

const EVP_CIPHER *chacha20()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return c;
}

struct MdCtxFree { void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };

bool runMac(EVP_MAC *algorithm, const OSSL_PARAM *params, Bytes key, std::initializer_list<Bytes> parts,
            uint8_t *out, size_t outSize)
{
    if (!algorithm)
        return false;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithm));
    if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params))
        return false;
    for (Bytes part : parts)
        if (!EVP_MAC_update(ctx.get(), part.data(), part.size()))
            return false;
    size_t written = 0;
    return EVP_MAC_final(ctx.get(), out, &written, outSize) && written == outSize;
}

void chachaNonce(uint8_t nonce[12], uint64_t counter)
{
    for (int i = 0; i < 4; ++i)
        nonce[i] = 0;
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = uint8_t(counter >> (8 * i));
}

bool evpAead(bool seal, uint8_t *out, const uint8_t key[32], const uint8_t nonce[12], Bytes in, Bytes aad)
{
    if (!seal && in.size() < kTagSize)
        return false;
    const size_t textSize = seal ? in.size() : in.size() - kTagSize;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), chachaPoly(), nullptr, key, nonce, seal ? 1 : 0))
        return false;
    if (!aad.empty() && !EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())))
        return false;
    if (textSize && !EVP_CipherUpdate(ctx.get(), out, &len, in.data(), int(textSize)))
        return false;
    if (!seal && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize),
                                      const_cast<uint8_t *>(in.data() + textSize)))
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + textSize, &len) <= 0)
        return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + textSize) > 0;
}

std::unique_ptr<EVP_PKEY, PkeyFree> x25519Private(const Key &privateKey)
{
    return std::unique_ptr<EVP_PKEY, PkeyFree>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
}

}  // namespace

bool hash(uint8_t out[32], std::initializer_list<Bytes> parts)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !blake2s256() || !EVP_DigestInit_ex(ctx.get(), blake2s256(), nullptr))
        return false;
    for (Bytes part : parts)
        if (!EVP_DigestUpdate(ctx.get(), part.data(), part.size()))
            return false;
    unsigned int written = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &written) && written == kHashSize;
}

bool mac(uint8_t out[16], Bytes key, std::initializer_list<Bytes> parts)
{
    size_t size = kMacSize;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return runMac(blake2sMac(), params, key, parts, out, kMacSize);
}

bool hmac(uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts)
{
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return runMac(hmacMac(), params, key, parts, out, kHashSize);
}

bool kdf(const Key &chainingKey, Bytes input, Key *out1, Key *out2, Key *out3)
{
    Key t0;
    if (!hmac(t0.data(), bytes(chainingKey), {input}))
        return false;
    Key *outputs[] = {out1, out2, out3};
    Key previous;
    for (uint8_t i = 1; i <= 3 && outputs[i - 1]; ++i) {
        const uint8_t counter = i;
        Key next;
        const Bytes prefix = i == 1 ? Bytes() : bytes(previous);
        if (!hmac(next.data(), bytes(t0), {prefix, Bytes(&counter, 1)}))
            return false;
        *outputs[i - 1] = next;
        previous = next;
    }
    return true;
}

bool generatePrivateKey(Key &privateKey)
{
    if (RAND_priv_bytes(privateKey.data(), int(privateKey.size())) != 1)
        return false;
    privateKey.data()[0] &= 248;
    privateKey.data()[31] = (privateKey.data()[31] & 127) | 64;
    return true;
}

bool derivePublicKey(const Key &privateKey, PublicKey &publicKey)
{
    auto pkey = x25519Private(privateKey);
    size_t length = publicKey.size();
    return pkey && EVP_PKEY_get_raw_public_key(pkey.get(), publicKey.data(), &length) && length == publicKey.size();
}

bool dh(const Key &privateKey, const PublicKey &publicKey, Key &shared)
{
    auto own = x25519Private(privateKey);
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()));
    if (!own || !peer)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    size_t length = shared.size();
    // OpenSSL itself refuses an all-zero result; the explicit check keeps that rule ours.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0
        || EVP_PKEY_derive(ctx.get(), shared.data(), &length) <= 0 || length != shared.size()) {
        shared.wipe();
        return false;
    }
    return !shared.isZero();
}

bool aeadSeal(uint8_t *out, const Key &key, uint64_t counter, Bytes plaintext, Bytes aad)
{
    uint8_t nonce[12];
    chachaNonce(nonce, counter);
    return evpAead(true, out, key.data(), nonce, plaintext, aad);
}

bool aeadOpen(uint8_t *out, const Key &key, uint64_t counter, Bytes ciphertext, Bytes aad)
{
    uint8_t nonce[12];
    chachaNonce(nonce, counter);
    return evpAead(false, out, key.data(), nonce, ciphertext, aad);
}

// A ChaCha20 block is the permuted state plus the input state; HChaCha20 is the permuted state's
// words 0-3 and 12-15. OpenSSL's ChaCha20 takes the state's words 12-15 as its 16-byte IV, so one
// keystream block minus the known input words gives HChaCha20.
bool hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16])
{
    static const uint8_t zeros[64] = {};
    SecretBytes<64> block;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || !chacha20() || !EVP_EncryptInit_ex(ctx.get(), chacha20(), nullptr, key, nonce)
        || !EVP_EncryptUpdate(ctx.get(), block.data(), &len, zeros, sizeof zeros) || len != 64)
        return false;
    static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    auto word = [](const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    auto put = [](uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); };
    for (int i = 0; i < 4; ++i) {
        put(out + 4 * i, word(block.data() + 4 * i) - sigma[i]);
        put(out + 16 + 4 * i, word(block.data() + 48 + 4 * i) - word(nonce + 4 * i));
    }
    return true;
}

namespace {
bool xaead(bool seal, uint8_t *out, const uint8_t key[32], const uint8_t nonce[24], Bytes in, Bytes aad)
{
    Key subkey;
    if (!hchacha20(subkey.data(), key, nonce))
        return false;
    uint8_t chachaNonce[12] = {};
    std::memcpy(chachaNonce + 4, nonce + 16, 8);
    return evpAead(seal, out, subkey.data(), chachaNonce, in, aad);
}
}  // namespace

bool xaeadSeal(uint8_t *out, const uint8_t key[32], const uint8_t nonce[24], Bytes plaintext, Bytes aad)
{
    return xaead(true, out, key, nonce, plaintext, aad);
}

bool xaeadOpen(uint8_t *out, const uint8_t key[32], const uint8_t nonce[24], Bytes ciphertext, Bytes aad)
{
    return xaead(false, out, key, nonce, ciphertext, aad);
}

AeadContext::AeadContext(const Key &key, Direction direction)
{
    tag_[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, kTagSize);
    tag_[1] = OSSL_PARAM_construct_end();
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ && EVP_CipherInit_ex2(ctx_, chachaPoly(), key.data(), nullptr, direction == Direction::Seal ? 1 : 0,
                                   nullptr))
        return;
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

AeadContext::~AeadContext()
{
    EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
}

bool AeadContext::seal(uint8_t *out, uint64_t counter, Bytes plaintext, size_t paddedLength)
{
    static const uint8_t zeros[transport::kPaddingMultiple] = {};
    // OpenSSL makes the keystream for a part block in a call of its own: a message that fits one
    // ChaCha block, such as a TCP acknowledgement, is padded in place and sealed in one piece.
    constexpr size_t kChachaBlock = 64;
    uint8_t nonce[12];
    chachaNonce(nonce, counter);
    int len = 0;
    const size_t padding = paddedLength - plaintext.size();
    if (!ctx_ || padding > sizeof zeros || !EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr))
        return false;
    Bytes text = plaintext;
    if (padding && paddedLength <= kChachaBlock) {
        std::memmove(out, plaintext.data(), plaintext.size());
        std::memset(out + plaintext.size(), 0, padding);
        text = {out, paddedLength};
    }
    if (!text.empty() && !EVP_CipherUpdate(ctx_, out, &len, text.data(), int(text.size())))
        return false;
    if (text.size() < paddedLength && !EVP_CipherUpdate(ctx_, out + text.size(), &len, zeros, int(padding)))
        return false;
    if (EVP_CipherFinal_ex(ctx_, out + paddedLength, &len) <= 0)
        return false;
    tag_[0].data = out + paddedLength;
    return EVP_CIPHER_CTX_get_params(ctx_, tag_) > 0;
}

bool AeadContext::open(uint8_t *out, uint64_t counter, Bytes ciphertext)
{
    if (!ctx_ || ciphertext.size() < kTagSize)
        return false;
    const size_t textSize = ciphertext.size() - kTagSize;
    uint8_t nonce[12];
    chachaNonce(nonce, counter);
    int len = 0;
    if (!EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, -1, nullptr))
        return false;
    if (textSize && !EVP_CipherUpdate(ctx_, out, &len, ciphertext.data(), int(textSize)))
        return false;
    tag_[0].data = const_cast<uint8_t *>(ciphertext.data() + textSize);
    if (EVP_CIPHER_CTX_set_params(ctx_, tag_) <= 0)
        return false;
    return EVP_CipherFinal_ex(ctx_, out + textSize, &len) > 0;
}

}  // namespace wgengine::crypto
