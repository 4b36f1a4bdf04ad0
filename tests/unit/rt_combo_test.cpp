// The fast counting pass must give exactly the statistics of a plain byte-by-byte pass.
#include "Daemon/randomness/ByteCounting.h"
#include "Daemon/randomness/rt_combo.h"
#include "tests/support/RandomBytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Both passes fill this one struct, so expectIdentical can compare them field by field.
struct Statistics {
    double entropy;
    double chiSquare;
    double monteCarloPi;
};

// The textbook single pass: one counter array, a six-byte group, coordinates built and
// compared in double precision.
Statistics reference(const std::vector<unsigned char>& bytes)
{
    std::uint64_t counts[256] = {};
    unsigned char group[6];
    int inGroup = 0;
    std::uint64_t points = 0;
    std::uint64_t inside = 0;
    // Every byte reaches the histogram, but a point needs six. With 7 bytes the first six make one
    // point and the seventh is only counted; a group still incomplete at the end is dropped.
    for (const unsigned char byte : bytes) {
        ++counts[byte];
        group[inGroup++] = byte;
        if (inGroup == 6) {
            double x = 0;
            double y = 0;
            for (int i = 0; i < 3; ++i) {
                // Three bytes make one coordinate, most significant first: 0xB5, 0x04, 0xF3 gives
                // 0xB504F3, or 11863283. Coordinates stay below 2^24, so the sum of two squares
                // stays below 2^49 and is exact in a double.
                x = x * 256.0 + group[i];
                y = y * 256.0 + group[3 + i];
            }
            ++points;
            // The limit is (2^24 - 1) squared, and the comparison includes it, so the point (2^24
            // - 1, 0) counts as inside.
            if (x * x + y * y <= 281474943156225.0) {
                ++inside;
            }
            inGroup = 0;
        }
    }
    const double total = static_cast<double>(bytes.size());
    // The factor is exactly 1/256, so 4096 bytes give an expected count of 16 per value.
    const double expected = total * 0.00390625;
    Statistics result{0, 0, 0};
    for (int value = 0; value < 256; ++value) {
        const double difference = static_cast<double>(counts[value]) - expected;
        result.chiSquare += difference * difference / expected;
    }
    // Values are added in ascending order. Floating-point sums depend on their order, so
    // reordering this loop can change the last bits that expectIdentical compares.
    for (int value = 0; value < 256; ++value) {
        const double p = static_cast<double>(counts[value]) / total;
        // A value that does not occur would give 0 times infinity, which is NaN and would spoil
        // the whole sum.
        if (p > 0) {
            // Multiplying by log2(10) turns the base-10 logarithm into bits.
            result.entropy += p * (std::log10(1 / p) * 3.321928094887362);
        }
    }
    // Fewer than six bytes would make this 0/0, a NaN.
    result.monteCarloPi = 4.0 * static_cast<double>(inside) / static_cast<double>(points);
    return result;
}

Statistics fast(const std::vector<unsigned char>& bytes)
{
    Statistics result{};
    // The results come back through the last three arguments. The length is narrowed to 32 bits;
    // the largest buffer here, 0x300000 bytes, fits easily.
    rt_combo(bytes.data(), static_cast<std::int32_t>(bytes.size()), result.entropy, result.chiSquare,
             result.monteCarloPi);
    return result;
}

void expectIdentical(const Statistics& actual, const Statistics& expected)
{
    // Comparing the bit patterns leaves no tolerance for rounding and even tells 0.0 from -0.0,
    // which == on doubles treats as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.entropy), std::bit_cast<std::uint64_t>(expected.entropy))
        << actual.entropy << " vs " << expected.entropy;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.chiSquare), std::bit_cast<std::uint64_t>(expected.chiSquare))
        << actual.chiSquare << " vs " << expected.chiSquare;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.monteCarloPi), std::bit_cast<std::uint64_t>(expected.monteCarloPi))
        << actual.monteCarloPi << " vs " << expected.monteCarloPi;
}

std::vector<unsigned char> randomBuffer(std::size_t length, std::uint64_t seed)
{
    const std::string bytes = randomBytes(length, seed);
    return {bytes.begin(), bytes.end()};
}

// Buffers that stress the pieces of the fast pass: the block loop, the tail of whole points,
// the incomplete last group, the slack the wide loads need, and points on the circle's edge.
std::vector<std::vector<unsigned char>> interestingBuffers()
{
    std::vector<std::vector<unsigned char>> buffers;
    // The lengths vary the leftover after whole points: 48 is eight points exactly, 49 leaves one
    // byte, 53 leaves five. The length also serves as the seed.
    for (std::size_t length : {6, 7, 47, 48, 49, 52, 53, 95, 96, 101, 1000, 4096, 65537}) {
        buffers.push_back(randomBuffer(length, length));
    }
    // All zeros puts every point at the origin, inside; all 0xFF puts every point at the far
    // corner, outside.
    buffers.push_back(std::vector<unsigned char>(4096, 0x00));
    buffers.push_back(std::vector<unsigned char>(6000, 0xFF));
    // Points exactly on the circle, (2^24 - 1, 0) and (0, 2^24 - 1), one well outside
    // (0xC00000, 0xC00000) and the first one outside on the diagonal (0xB504F3, 0xB504F3).
    std::vector<unsigned char> edge;
    for (int repeat = 0; repeat < 40; ++repeat) {
        // These 24 bytes are four points, two inside and two outside, so the 160 points of the
        // finished buffer give an estimate of 2.0.
        for (unsigned char byte : {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                   0xC0, 0x00, 0x00, 0xC0, 0x00, 0x00, 0xB5, 0x04, 0xF3, 0xB5, 0x04, 0xF3}) {
            edge.push_back(byte);
        }
    }
    buffers.push_back(edge);
    buffers.push_back(randomBuffer(0x300000, 99));
    return buffers;
}

TEST(RtCombo, MatchesThePlainPassBitForBit)
{
    for (const auto& bytes : interestingBuffers()) {
        // Length 4096 occurs twice, once random and once all zeros, so the trace alone does not
        // tell those two apart.
        SCOPED_TRACE("length " + std::to_string(bytes.size()));
        expectIdentical(fast(bytes), reference(bytes));
    }
}

TEST(RtCombo, EveryCountingImplementationGivesTheSameCounts)
{
    for (const auto& bytes : interestingBuffers()) {
        SCOPED_TRACE("length " + std::to_string(bytes.size()));
        const ByteCounts portable = countBytesPortable(bytes.data(), bytes.size());
        EXPECT_EQ(portable.points, bytes.size() / 6);
        // The AVX2 version may run only where the processor supports it. Elsewhere the test checks
        // just the number of points from the portable version.
        if (avx2CountingAvailable()) {
            const ByteCounts wide = countBytesAvx2(bytes.data(), bytes.size());
            EXPECT_EQ(wide.histogram, portable.histogram);
            EXPECT_EQ(wide.points, portable.points);
            EXPECT_EQ(wide.inside, portable.inside);
        }
    }
}

TEST(RtCombo, KnownValues)
{
    std::vector<unsigned char> ramp;
    // Sixteen ramps give 4096 bytes with each value exactly 16 times. Each probability is 1/256,
    // which means 8 bits of entropy and no deviation from the expected count.
    for (int repeat = 0; repeat < 16; ++repeat) {
        for (int value = 0; value < 256; ++value) {
            ramp.push_back(static_cast<unsigned char>(value));
        }
    }
    const Statistics uniform = fast(ramp);
    EXPECT_EQ(uniform.entropy, 8.0);
    EXPECT_EQ(uniform.chiSquare, 0.0);

    const Statistics zeros = fast(std::vector<unsigned char>(4096, 0));
    EXPECT_EQ(zeros.entropy, 0.0);
    EXPECT_EQ(zeros.monteCarloPi, 4.0); // every point at the origin
    // With 16 expected per value, zero contributes 4080 * 4080 / 16 = 1040400 and the other 255
    // values 16 each, 4080 together; the sum is 1044480.
    EXPECT_EQ(zeros.chiSquare, 4096.0 * 255);

    EXPECT_EQ(fast(std::vector<unsigned char>(6000, 0xFF)).monteCarloPi, 0.0);
    EXPECT_TRUE(std::isnan(fast(std::vector<unsigned char>(5, 0x42)).monteCarloPi)); // no whole point
}

} // namespace
