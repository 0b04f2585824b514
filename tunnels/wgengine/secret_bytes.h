// Fixed-size byte arrays for key material that wipe themselves when they go out of scope.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wgengine {

template <size_t N>
class SecretBytes {
public:
    SecretBytes() { data_.fill(0); }
    explicit SecretBytes(const uint8_t *bytes) { std::memcpy(data_.data(), bytes, N); }
    SecretBytes(const SecretBytes &other) = default;
    SecretBytes &operator=(const SecretBytes &other) = default;
    ~SecretBytes() { wipe(); }

    void wipe() { OPENSSL_cleanse(data_.data(), N); }
    bool isZero() const
    {
        uint8_t acc = 0;
        for (uint8_t b : data_)
            acc |= b;
        return acc == 0;
    }

    uint8_t *data() { return data_.data(); }
    const uint8_t *data() const { return data_.data(); }
    static constexpr size_t size() { return N; }

private:
    std::array<uint8_t, N> data_;
};

using Key = SecretBytes<32>;   // private keys, chaining keys, symmetric keys
using Hash = SecretBytes<32>;  // the handshake hash mixes in secrets too

// Public values: no wiping needed.
using PublicKey = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

}  // namespace wgengine
