#pragma once

#include <cstddef>
#include <cstdint>

// The ways checksumAdd can sum. Each returns exactly what the others return for the same input;
// checksumAdd takes the fastest the CPU offers. Declared here for the tests that hold every path
// to a reference, and for the paths themselves.
namespace platform {

std::uint64_t checksumAddPortable(const unsigned char* data, std::size_t size, std::uint64_t sum);

// x86-64 with AVX2 only: call checksumAddAvx2 only where checksumAvx2Supported() holds.
bool checksumAvx2Supported();
std::uint64_t checksumAddAvx2(const unsigned char* data, std::size_t size, std::uint64_t sum);

// The part every path shares: adds the 32-bit words left at `data` to `native` (the sum of the
// words already read, as the machine stores them), folds it, and adds it and the last 0..3 bytes
// to `sum`.
std::uint64_t checksumFinish(std::uint64_t native, const unsigned char* data, std::size_t size, std::uint64_t sum);

} // namespace platform
