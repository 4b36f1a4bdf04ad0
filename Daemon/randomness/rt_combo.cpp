/*
 * Turns byte-value and point counts into entropy, chi-square and an estimate of pi. The buffer
 * overload only counts and passes the result on; the counts overload does all the arithmetic, so a
 * buffer and ready-made counts share one path.
 */
#include "Daemon/randomness/rt_combo.h"

#include "Daemon/randomness/ByteCounting.h"

#include <cmath>

namespace {
constexpr double bitsPerDecimalDigit = 3.321928094887362;
constexpr double oneOver256 = 0.00390625;
} // namespace

void rt_combo(const unsigned char* buffer, std::int32_t length, double& entropy, double& chiSquare,
              double& monteCarloPi)
{
    // A negative length counts as empty; cast directly, it would become a huge size_t.
    const std::size_t byteCount = length > 0 ? static_cast<std::size_t>(length) : 0;
    rt_combo(countBytes(buffer, byteCount), entropy, chiSquare, monteCarloPi);
}

void rt_combo(const ByteCounts& counts, double& entropy, double& chiSquare, double& monteCarloPi)
{
    std::uint64_t byteCount = 0;
    for (const std::uint64_t count : counts.histogram) {
        byteCount += count;
    }
    // The sums below run over the values 0..255 in order, with the textbook formulas, so the
    // results are bit for bit those of a plain byte-by-byte implementation.
    const double total = static_cast<double>(byteCount);
    const double expected = total * oneOver256;
    double chi = 0.0;
    double ent = 0.0;
    for (int value = 0; value < 256; ++value) {
        const double count = static_cast<double>(counts.histogram[value]);
        const double difference = count - expected;
        chi += (difference * difference) / expected;
        const double share = count / total;
        // An absent value would give 0 times infinity, a NaN that spoils the sum. Two values with
        // share 0.5 each add 0.5 * 1, so 1 bit in total.
        if (share > 0.0) {
            ent += share * (std::log10(1.0 / share) * bitsPerDecimalDigit);
        }
    }
    entropy = ent;
    chiSquare = chi;
    monteCarloPi = 4.0 * (static_cast<double>(counts.inside) / static_cast<double>(counts.points));
}
