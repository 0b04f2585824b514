#include "InternetChecksum.h"
#include "InternetChecksumPaths.h"

#include <bit>
#include <cstring>

namespace platform {

namespace {

// Settled once when the program starts. Any sum taken before that is simply portable, which
// gives the same result.
const bool avx2Supported = checksumAvx2Supported();

} // namespace

std::uint64_t checksumAdd(const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    // Headers and pseudo-headers are too short to repay setting up the vector registers.
    constexpr std::size_t VectorWorthwhile = 64;
    if (avx2Supported && size >= VectorWorthwhile)
        return checksumAddAvx2(data, size, sum);
    return checksumAddPortable(data, size, sum);
}

std::uint64_t checksumAddPortable(const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    // 64 bits a step, added in halves so that no carry is lost. Kept to one plain accumulator:
    // compilers turn this loop into vector code of their own, faster than hand-split variants.
    std::uint64_t native = 0;
    while (size >= 16) {
        std::uint64_t first, second;
        std::memcpy(&first, data, 8);
        std::memcpy(&second, data + 8, 8);
        native += (first & 0xFFFFFFFF) + (first >> 32) + (second & 0xFFFFFFFF) + (second >> 32);
        data += 16;
        size -= 16;
    }
    return checksumFinish(native, data, size, sum);
}

std::uint64_t checksumFinish(std::uint64_t native, const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    // A ones' complement sum does not depend on byte order: the words are added as the machine
    // stores them and the folded result is swapped once.
    while (size >= 4) {
        std::uint32_t word;
        std::memcpy(&word, data, 4);
        native += word;
        data += 4;
        size -= 4;
    }
    std::uint16_t folded = checksumFold(native);
    if constexpr (std::endian::native == std::endian::little)
        folded = __builtin_bswap16(folded);
    sum += folded;
    if (size >= 2) {
        sum += std::uint32_t(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
    }
    if (size == 1)
        sum += std::uint32_t(data[0]) << 8;
    return sum;
}

std::uint16_t checksumFold(std::uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}

std::uint64_t pseudoHeaderSum(const unsigned char* ipHeader, int version, std::uint8_t protocol, std::uint32_t length)
{
    constexpr std::size_t Ipv4AddressesOffset = 12;
    constexpr std::size_t Ipv6AddressesOffset = 8;
    std::uint64_t sum = version == 4 ? checksumAdd(ipHeader + Ipv4AddressesOffset, 8)
                                     : checksumAdd(ipHeader + Ipv6AddressesOffset, 32);
    return sum + protocol + length;
}

void setIpv4HeaderChecksum(unsigned char* header, std::size_t length)
{
    header[10] = 0;
    header[11] = 0;
    const std::uint16_t checksum = ~checksumFold(checksumAdd(header, length));
    header[10] = std::uint8_t(checksum >> 8);
    header[11] = std::uint8_t(checksum);
}

} // namespace platform
