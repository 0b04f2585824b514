// The checksum's sum, on every path the CPU offers, against a plain byte-pair reference: every
// short length, the segment and packet sizes, every start alignment, data that carries a lot.
#include "InternetChecksum.h"
#include "InternetChecksumPaths.h"
#include "Prerequisite.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using SumFunction = std::uint64_t (*)(const unsigned char*, std::size_t, std::uint64_t);

// Chosen goes through the public entry point, while the other two name one implementation each.
// Each value becomes a set of data rows below.
enum class Path { Chosen, Portable, Avx2 };
enum class Pattern { Random, AllOnes, AlternatingOnes };

std::uint64_t chosenPath(const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    return platform::checksumAdd(data, size, sum);
}

// Chosen leaves the switch by `break` and shares the final return, so a new enumerator without its
// own case would be tested as the chosen path.
SumFunction sumFunction(Path path)
{
    switch (path) {
    case Path::Portable:
        return platform::checksumAddPortable;
    case Path::Avx2:
        return platform::checksumAddAvx2;
    case Path::Chosen:
        break;
    }
    return chosenPath;
}

// The ones'-complement sum of the big-endian byte pairs (an odd last byte padded with zero),
// started from `sum`, folded.
std::uint16_t referenceSum(const unsigned char* data, std::size_t size, std::uint64_t sum)
{
    // An odd last byte is the high half of a pair whose low half adds nothing: 12 34 56 gives
    // 0x1234 + 0x5600 = 0x6834.
    for (std::size_t i = 0; i < size; i += 2) {
        sum += std::uint64_t(data[i]) << 8;
        if (i + 1 < size)
            sum += data[i + 1];
    }
    // One pass may carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the
    // second pass brings it to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}

std::vector<unsigned char> patternBytes(Pattern pattern, std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    // The fixed seed yields the same bytes on every run, so a reported length and offset can be
    // reproduced.
    std::mt19937 random(31);
    for (std::size_t i = 0; i < size; ++i) {
        switch (pattern) {
        case Pattern::Random:
            bytes[i] = static_cast<unsigned char>(random());
            break;
        case Pattern::AllOnes:
            bytes[i] = 0xFF;
            break;
        case Pattern::AlternatingOnes:
            // Read from an even offset the pairs are 0xFF00, from an odd one 0x00FF, so the two
            // halves of the sum are loaded in turn.
            bytes[i] = i % 2 ? 0x00 : 0xFF;
            break;
        }
    }
    return bytes;
}

std::vector<std::size_t> testedLengths()
{
    std::vector<std::size_t> lengths;
    // Starts at 0, the empty input, and passes every remainder of a 32-byte block several times
    // over.
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    // 65535 is odd, so the longest run ends on a lone byte as well.
    lengths.insert(lengths.end(), {1420, 1500, 65535});
    return lengths;
}

} // namespace

// Lets addColumn and QFETCH carry the enums in a QVariant. The macro specializes a template of
// Qt's, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Path)
Q_DECLARE_METATYPE(Pattern)

class InternetChecksumTest : public QObject {
    Q_OBJECT
private slots:
    void everyPathMatchesTheReference_data()
    {
        QTest::addColumn<Path>("path");
        QTest::addColumn<Pattern>("pattern");
        const std::pair<const char*, Path> paths[] = {
            {"chosen", Path::Chosen}, {"portable", Path::Portable}, {"AVX2", Path::Avx2}};
        const std::pair<const char*, Pattern> patterns[] = {{"random bytes", Pattern::Random},
                                                            {"all 0xFF", Pattern::AllOnes},
                                                            {"alternating 0xFF 0x00", Pattern::AlternatingOnes}};
        for (const auto& [pathName, path] : paths)
            for (const auto& [patternName, pattern] : patterns)
                QTest::addRow("%s, %s", pathName, patternName) << path << pattern;
    }
    // Each row makes 304 lengths x 32 offsets x 4 starts = 38912 comparisons with the reference.
    // QFAIL returns from the slot, so the first mismatch ends its row.
    void everyPathMatchesTheReference()
    {
        QFETCH(Path, path);
        QFETCH(Pattern, pattern);
        // Has to come before the first call: AVX2 instructions on a CPU without them end the
        // process with an illegal instruction.
        if (path == Path::Avx2)
            KAVRO_REQUIRE(platform::checksumAvx2Supported(), "a CPU with AVX2");
        const SumFunction sum = sumFunction(path);
        constexpr std::size_t Alignments = 32;
        // The spare bytes leave room for the longest length at the highest offset: 31 + 65535 =
        // 65566 of the 65567 bytes.
        const std::vector<unsigned char> source = patternBytes(pattern, 65535 + Alignments);
        // Starting sums as callers pass them (a pseudo-header's) and ones that carry at once.
        const std::uint64_t starts[] = {0, 0x1FFFE, 0xFFFF, 0xFFFFFFFFFFFull};
        for (const std::size_t length : testedLengths()) {
            // 32 consecutive addresses meet every position within a 32-byte vector, wherever the
            // allocator places the buffer.
            for (std::size_t offset = 0; offset < Alignments; ++offset) {
                // Exactly as long as needed, so that a sanitizer build sees any read past the end.
                const std::vector<unsigned char> buffer(source.begin(), source.begin() + offset + length);
                // With length 0 at offset 0 the vector is empty and this pointer may be null, so a
                // sum must not read before it looks at the size.
                const unsigned char* data = buffer.data() + offset;
                // The reference folds 0x1FFFE to 0xFFFF, and 0xFFFFFFFFFFF through 0x1000FFFE and
                // 0x10FFE to 0xFFF.
                for (const std::uint64_t start : starts) {
                    // Kept unfolded because both checks below need it. Folding first would hide
                    // paths that differ by a multiple of 0xFFFF.
                    const std::uint64_t result = sum(data, length, start);
                    if (platform::checksumFold(result) != referenceSum(data, length, start))
                        QFAIL(qPrintable(QStringLiteral("length %1, offset %2, start %3: folded %4, expected %5")
                                             .arg(length)
                                             .arg(offset)
                                             .arg(start, 0, 16)
                                             .arg(platform::checksumFold(result), 0, 16)
                                             .arg(referenceSum(data, length, start), 0, 16)));
                    // The paths agree before folding too: a caller may keep adding to the sum.
                    if (result != platform::checksumAddPortable(data, length, start))
                        QFAIL(qPrintable(QStringLiteral("length %1, offset %2, start %3: unfolded %4, portable %5")
                                             .arg(length)
                                             .arg(offset)
                                             .arg(start, 0, 16)
                                             .arg(result, 0, 16)
                                             .arg(platform::checksumAddPortable(data, length, start), 0, 16)));
                }
            }
        }
    }
};

KAVRO_TEST_GUILESS_MAIN(InternetChecksumTest)
#include "test_internet_checksum.moc"
