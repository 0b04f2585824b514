// The protocol's primitives over OpenSSL 3: BLAKE2s hash and keyed MAC, HMAC-BLAKE2s and the KDF,
// X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305 (HChaCha20 derived from OpenSSL's ChaCha20).
#pragma once

#include "messages.h"
#include "secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wgengine::crypto {

using Bytes = std::span<const uint8_t>;

inline Bytes bytes(const char *text, size_t length) { return {reinterpret_cast<const uint8_t *>(text), length}; }
template <size_t N>
Bytes bytes(const SecretBytes<N> &secret) { return {secret.data(), N}; }
template <size_t N>
Bytes bytes(const std::array<uint8_t, N> &value) { return {value.data(), N}; }

// Hash(a || b || ...), BLAKE2s-256.
bool hash(uint8_t out[32], std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output; the key is 1..32 bytes.
bool mac(uint8_t out[16], Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
bool hmac(uint8_t out[32], Bytes key, std::initializer_list<Bytes> parts);
// Kdf_n with n = number of non-null outputs (1..3, filled in order).
bool kdf(const Key &chainingKey, Bytes input, Key *out1, Key *out2 = nullptr, Key *out3 = nullptr);

// A fresh private key, clamped as Curve25519 keys are.
bool generatePrivateKey(Key &privateKey);
bool derivePublicKey(const Key &privateKey, PublicKey &publicKey);
// False when the shared secret is all zeros (a low-order or zero public key).
bool dh(const Key &privateKey, const PublicKey &publicKey, Key &shared);

// ChaCha20-Poly1305 with the nonce 4 zero bytes || little-endian counter. seal writes
// plaintext.size() + 16 bytes; open writes ciphertext.size() - 16 bytes.
bool aeadSeal(uint8_t *out, const Key &key, uint64_t counter, Bytes plaintext, Bytes aad);
bool aeadOpen(uint8_t *out, const Key &key, uint64_t counter, Bytes ciphertext, Bytes aad);

bool hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);
// XChaCha20-Poly1305 with a 24-byte nonce; key may be any 32 bytes.
bool xaeadSeal(uint8_t *out, const uint8_t key[32], const uint8_t nonce[24], Bytes plaintext, Bytes aad);
bool xaeadOpen(uint8_t *out, const uint8_t key[32], const uint8_t nonce[24], Bytes ciphertext, Bytes aad);

// One direction of ChaCha20-Poly1305 with its key set once, for transport data: per packet only
// the nonce changes, so sealing and opening allocate nothing. ChaCha20 and Poly1305 run apart
// (RFC 8439 builds the AEAD from them): the Poly1305 key block and the start of the message go
// through ChaCha20 as one run in a room of the context's own, so that a packet costs one keystream
// call, not three (key block, whole blocks, last part block), which is most of the price of a
// 1.4 KB packet. Bytes past the room stream on from the caller's buffers. Both run in OpenSSL's
// provider, called directly (provider_calls.h).
class AeadContext {
public:
    // ChaCha20 encrypts and decrypts alike: one context seals or opens.
    explicit AeadContext(const Key &key);
    ~AeadContext();
    AeadContext(const AeadContext &) = delete;
    AeadContext &operator=(const AeadContext &) = delete;

    bool isValid() const { return chacha_ != nullptr && poly_ != nullptr; }
    // Encrypts plaintext zero-padded to paddedLength; writes paddedLength + 16 bytes.
    bool seal(uint8_t *out, uint64_t counter, Bytes plaintext, size_t paddedLength);
    // Decrypts ciphertext with its tag into ciphertext.size() - 16 bytes; writes nothing when
    // the tag does not hold.
    bool open(uint8_t *out, uint64_t counter, Bytes ciphertext);

    // Message bytes that share the key block's keystream call, a whole number of blocks: enough for
    // a packet of a 1500-byte path.
    static constexpr size_t kRoomText = 1984;

private:
    static constexpr size_t kBlock = 64;
    // Restarts the keystream at block 0 for the counter's nonce, then runs the key block and the
    // first `text` bytes placed in room_ + kBlock; the Poly1305 key is then room_[0..32).
    bool keystreamWithKeyBlock(uint64_t counter, size_t text);
    // Runs on from where the keystream stopped: out = in XOR keystream.
    bool keystreamOn(uint8_t *out, const uint8_t *in, size_t length);
    bool tagOf(uint8_t tag[16], const uint8_t *ciphertext, size_t length);

    // Contexts of the provider's ChaCha20 and Poly1305 (provider_calls.h).
    void *chacha_ = nullptr;
    void *poly_ = nullptr;
    alignas(64) uint8_t room_[kBlock + kRoomText];
};

}  // namespace wgengine::crypto
