// The checksum's AVX2 path, compiled for AVX2 on its own and taken only where the CPU has it.
#include "InternetChecksumPaths.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace platform {

namespace {

__attribute__((target("avx2"))) std::uint64_t laneSum(__m256i lanes)
{
    const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    return std::uint64_t(_mm_cvtsi128_si64(pairs)) + std::uint64_t(_mm_extract_epi64(pairs, 1));
}

} // namespace

bool checksumAvx2Supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) std::uint64_t checksumAddAvx2(const unsigned char* data, std::size_t size,
                                                               std::uint64_t sum)
{
    // The portable path's sum of 32-bit words, eight at a time: each 64-bit lane takes the lower
    // and the upper word of its place apart, so that no carry is lost. Four accumulators keep the
    // adds of neighbouring steps from waiting for each other.
    const __m256i lowerWords = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i lower0 = _mm256_setzero_si256(), upper0 = lower0, lower1 = lower0, upper1 = lower0;
    while (size >= 64) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
        lower0 = _mm256_add_epi64(lower0, _mm256_and_si256(first, lowerWords));
        upper0 = _mm256_add_epi64(upper0, _mm256_srli_epi64(first, 32));
        lower1 = _mm256_add_epi64(lower1, _mm256_and_si256(second, lowerWords));
        upper1 = _mm256_add_epi64(upper1, _mm256_srli_epi64(second, 32));
        data += 64;
        size -= 64;
    }
    if (size >= 32) {
        const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
        lower0 = _mm256_add_epi64(lower0, _mm256_and_si256(last, lowerWords));
        upper0 = _mm256_add_epi64(upper0, _mm256_srli_epi64(last, 32));
        data += 32;
        size -= 32;
    }
    const __m256i lanes = _mm256_add_epi64(_mm256_add_epi64(lower0, upper0), _mm256_add_epi64(lower1, upper1));
    return checksumFinish(laneSum(lanes), data, size, sum);
}

} // namespace platform

#else

namespace platform {

bool checksumAvx2Supported()
{
    return false;
}

std::uint64_t checksumAddAvx2(const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    return checksumAddPortable(data, size, sum);
}

} // namespace platform

#endif
