/*
 * Wraps OpenSSL for hashing, MACs, key derivation, X25519 and the AEADs. The free functions build
 * an OpenSSL context per call and return false on failure, while AeadContext keeps two provider
 * contexts and a scratch room across packets. Its steps depend on order: keystreamWithKeyBlock
 * restarts the stream and leaves the Poly1305 key at the front of the room, keystreamOn continues
 * from that position, and tagOf uses up the key and wipes it. One context therefore handles one
 * packet at a time.
 */
#include "crypto.h"
#include "provider_calls.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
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

// Shared by mac() and hmac(), which differ only in algorithm, parameters and output size. The
// parts are absorbed one after another, so the result is that of their concatenation; a null
// algorithm means its fetch failed.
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

// Bytes 4 to 11 take the counter with its lowest byte first: counter 0x0102 gives 00 00 00 00 02
// 01 and then six zeros. A counter must not repeat under one key, since equal nonces give equal
// keystreams.
void chachaNonce(uint8_t nonce[12], uint64_t counter)
{
    for (int i = 0; i < 4; ++i)
        nonce[i] = 0;
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = uint8_t(counter >> (8 * i));
}

bool evpAead(bool seal, uint8_t *out, const uint8_t key[32], const uint8_t nonce[12], Bytes in, Bytes aad)
{
    // Without this check the subtraction below would wrap to a huge size for input shorter than a
    // tag.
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
    // The expected tag has to be set before the final call, which compares it. The ctrl interface
    // takes a non-const pointer, hence the cast; setting a tag only reads it.
    if (!seal && !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize),
                                      const_cast<uint8_t *>(in.data() + textSize)))
        return false;
    // On opening, this is where a wrong tag shows, after the text has already been written to out.
    // A caller must discard out when the result is false, unlike with AeadContext::open.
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
    // The parameter array stores the address of size, so this local must outlive runMac. The
    // length is also an input to BLAKE2s itself: a 16-byte MAC is not the first half of a 32-byte
    // one.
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

// Works as HKDF with an empty info: t0 = HMAC(chainingKey, input), T1 = HMAC(t0, 0x01), T2 =
// HMAC(t0, T1 || 0x02), and T3 likewise. The first null output ends the loop, so two outputs cost
// three HMACs. Outputs are stored as they are made, so a failure can leave earlier ones changed.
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
    // Clears the three lowest bits and the top one, and sets bit 254: a first byte of 0xFF becomes
    // 0xF8, and a last byte of 0xFF becomes 0x7F while 0x00 becomes 0x40.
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

// The result in shared counts only when this returns true: it is wiped if the derivation fails,
// but left as it was if a key cannot be loaded.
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
    // The subtraction is modulo 2^32 and so undoes the block function's addition exactly. For i =
    // 1, block bytes 4 to 7 less sigma[1] go to out bytes 4 to 7, and block bytes 52 to 55 (word
    // 13) less nonce bytes 4 to 7 go to out bytes 20 to 23.
    for (int i = 0; i < 4; ++i) {
        put(out + 4 * i, word(block.data() + 4 * i) - sigma[i]);
        put(out + 16 + 4 * i, word(block.data() + 48 + 4 * i) - word(nonce + 4 * i));
    }
    return true;
}

namespace {
// Nonce bytes 0 to 15 and the key make a subkey; bytes 16 to 23 become the last 8 bytes of the
// ordinary 12-byte nonce, after four zeros.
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

AeadContext::AeadContext(const Key &key)
{
    static const uint8_t zeroIv[16] = {};
    const StreamCipherCalls *cipher = chacha20Calls();
    const MacCalls *mac = poly1305Calls();
    if (!cipher || !mac)
        return;
    chacha_ = cipher->newContext(cipher->providerContext);
    poly_ = mac->newContext(mac->providerContext);
    if (chacha_ && poly_ && cipher->init(chacha_, key.data(), key.size(), zeroIv, sizeof zeroIv, nullptr))
        return;
    // Either context may be missing here, so each is freed on its own. Both pointers then become
    // null, which makes isValid() false and keeps the destructor from freeing them twice.
    if (chacha_)
        cipher->freeContext(chacha_);
    if (poly_)
        mac->freeContext(poly_);
    chacha_ = nullptr;
    poly_ = nullptr;
}

AeadContext::~AeadContext()
{
    if (chacha_)
        chacha20Calls()->freeContext(chacha_);  // cleanses the key schedule
    if (poly_)
        poly1305Calls()->freeContext(poly_);
    // After open() the room can still hold the last packet's plaintext.
    OPENSSL_cleanse(room_, sizeof room_);
}

bool AeadContext::keystreamWithKeyBlock(uint64_t counter, size_t text)
{
    // The ChaCha20 IV: the 32-bit block counter (0: the key block), then the nonce.
    uint8_t iv[16] = {};
    chachaNonce(iv + 4, counter);
    // Zeros come out of the cipher as bare keystream, whose first 32 bytes are the Poly1305 key.
    std::memset(room_, 0, kBlock);
    // Rounds up to whole blocks: 100 text bytes give a run of 128, with bytes 100 to 127 zeroed.
    // As kRoomText is itself 31 blocks, a full room needs no rounding, and keystreamOn resumes at
    // exactly byte 1984 of the message.
    const size_t run = (text + kBlock - 1) / kBlock * kBlock;
    std::memset(room_ + kBlock + text, 0, run - text);
    const StreamCipherCalls &cipher = *chacha20Calls();
    size_t written = 0;
    // A null key keeps the one set in the constructor and changes only the IV and block counter.
    return cipher.init(chacha_, nullptr, 0, iv, sizeof iv, nullptr)
        && cipher.update(chacha_, room_, &written, kBlock + run, room_, kBlock + run);
}

bool AeadContext::keystreamOn(uint8_t *out, const uint8_t *in, size_t length)
{
    size_t written = 0;
    return length == 0 || chacha20Calls()->update(chacha_, out, &written, length, in, length);
}

bool AeadContext::tagOf(uint8_t tag[16], const uint8_t *ciphertext, size_t length)
{
    // Poly1305 over the ciphertext zero-padded to whole blocks, then the additional data's length
    // (none) and the ciphertext's, little-endian. One update costs less than three: the padding
    // and lengths go right behind the ciphertext when it lies in the room with space after it,
    // else the last part block goes with them in one more update.
    uint8_t tail[32];  // every byte used is written below
    // For a length of 100, whole is 96 and part 4; 12 zeros fill the block and 16 bytes of lengths
    // follow, 128 bytes in all. The in-room path serves lengths up to 1952, as 32 bytes are kept
    // for padding and lengths.
    const size_t whole = length / 16 * 16;
    const bool inRoom = ciphertext == room_ + kBlock && length + 32 <= kRoomText;
    uint8_t *const blocksEnd = inRoom ? room_ + kBlock + whole : tail;
    const size_t part = length - whole;
    if (!inRoom && part)
        std::memcpy(tail, ciphertext + whole, part);
    const size_t padded = part ? 16 : 0;
    std::memset(blocksEnd + part, 0, padded - part);
    for (int i = 0; i < 8; ++i) {
        blocksEnd[padded + i] = 0;
        blocksEnd[padded + 8 + i] = uint8_t(uint64_t(length) >> (8 * i));
    }
    const MacCalls &mac = *poly1305Calls();
    size_t written = 0;
    const bool made = mac.init(poly_, room_, 32, nullptr)
        && (inRoom ? mac.update(poly_, ciphertext, whole + padded + 16)
                   : mac.update(poly_, ciphertext, whole) && mac.update(poly_, tail, padded + 16))
        && mac.final(poly_, tag, &written, kTagSize) && written == kTagSize;
    OPENSSL_cleanse(room_, 32);  // the one-time key
    return made;
}

bool AeadContext::seal(uint8_t *out, uint64_t counter, Bytes plaintext, size_t paddedLength)
{
    static const uint8_t zeros[transport::kPaddingMultiple] = {};
    const size_t padding = paddedLength - plaintext.size();
    if (!isValid() || paddedLength < plaintext.size() || padding > sizeof zeros)
        return false;
    // The room takes the first 1984 bytes and the rest streams from the caller's buffers. If 1990
    // bytes are padded to 2000, the room takes 1984, the next call encrypts the last 6, and the
    // one after encrypts 10 zeros.
    const size_t first = std::min(paddedLength, kRoomText);
    const size_t firstPlain = std::min(plaintext.size(), first);
    if (firstPlain)  // a keep-alive's empty plaintext may have no data pointer at all
        std::memcpy(room_ + kBlock, plaintext.data(), firstPlain);
    std::memset(room_ + kBlock + firstPlain, 0, first - firstPlain);
    if (!keystreamWithKeyBlock(counter, first))
        return false;
    if (first)
        std::memcpy(out, room_ + kBlock, first);
    if (plaintext.size() > first && !keystreamOn(out + first, plaintext.data() + first, plaintext.size() - first))
        return false;
    const size_t plainEnd = std::max(first, plaintext.size());
    if (paddedLength > plainEnd && !keystreamOn(out + plainEnd, zeros, paddedLength - plainEnd))
        return false;
    // The room still holds the ciphertext when it took all of it.
    return tagOf(out + paddedLength, paddedLength == first ? room_ + kBlock : out, paddedLength);
}

bool AeadContext::open(uint8_t *out, uint64_t counter, Bytes ciphertext)
{
    if (!isValid() || ciphertext.size() < kTagSize)
        return false;
    const size_t textSize = ciphertext.size() - kTagSize;
    const size_t first = std::min(textSize, kRoomText);
    if (first)
        std::memcpy(room_ + kBlock, ciphertext.data(), first);
    // The tag is computed over the caller's ciphertext, since by then the room's copy has been
    // turned into plaintext.
    uint8_t tag[kTagSize];
    // Nothing leaves the room before the tag holds.
    if (!keystreamWithKeyBlock(counter, first) || !tagOf(tag, ciphertext.data(), textSize)
        || CRYPTO_memcmp(tag, ciphertext.data() + textSize, kTagSize) != 0) {
        OPENSSL_cleanse(room_ + kBlock, first);
        return false;
    }
    if (first)
        std::memcpy(out, room_ + kBlock, first);
    // Bytes past the room are decrypted only now; tagOf leaves the ChaCha20 position alone, so the
    // stream carries on where the room ended.
    return keystreamOn(out + first, ciphertext.data() + first, textSize - first);
}

}  // namespace wgengine::crypto
