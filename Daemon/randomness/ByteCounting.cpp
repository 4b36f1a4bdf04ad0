#include "Daemon/randomness/ByteCounting.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// (2^24 - 1)^2: x^2 + y^2 of two 24-bit coordinates is below 2^49, so the 64-bit integer
// comparison decides every point exactly as a double comparison would.
constexpr std::uint64_t radiusSquared = 281474943156225ULL;
constexpr std::size_t bytesPerPoint = 6;
// Eight points span six 64-bit words, so one block feeds the histograms by whole words.
constexpr std::size_t blockBytes = 48;
// Sixteen histograms: one per byte lane of a word, for even and for odd words. A run of equal
// bytes (zeros) then updates sixteen independent counters instead of queueing on one.
constexpr std::size_t lanesPerWord = 8;
constexpr std::size_t laneCount = 2 * lanesPerWord;

inline std::uint64_t loadWord(const unsigned char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// 32-bit counters suffice per lane: callers pass fewer than 2^31 bytes.
struct Lanes {
    std::uint32_t counts[laneCount][256] = {};

    template <std::size_t firstLane> [[gnu::always_inline]] void countWord(std::uint64_t word)
    {
        // Unrolled at compile time: a loop here is left rolled at -O2 and halves the speed.
        [&]<std::size_t... lane>(std::index_sequence<lane...>) {
            (++counts[firstLane + lane][(word >> (8 * lane)) & 0xFF], ...);
        }(std::make_index_sequence<lanesPerWord>{});
    }

    // Inlined by force: across the AVX2 function's target boundary the compiler would
    // otherwise call it once per block.
    [[gnu::always_inline]] void countBlock(const unsigned char* block)
    {
        countWord<0>(loadWord(block));
        countWord<lanesPerWord>(loadWord(block + 8));
        countWord<0>(loadWord(block + 16));
        countWord<lanesPerWord>(loadWord(block + 24));
        countWord<0>(loadWord(block + 32));
        countWord<lanesPerWord>(loadWord(block + 40));
    }
};

inline std::uint64_t pointInside(const unsigned char* p)
{
    const std::uint64_t x = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
    const std::uint64_t y = (std::uint64_t{p[3]} << 16) | (std::uint64_t{p[4]} << 8) | p[5];
    return x * x + y * y <= radiusSquared;
}

// Counts what the block loop left: whole points from offset on, then every remaining byte.
ByteCounts finish(const unsigned char* buffer, std::size_t length, std::size_t offset, Lanes& lanes,
                  std::uint64_t inside)
{
    ByteCounts counts;
    counts.points = length / bytesPerPoint;
    for (std::size_t point = offset / bytesPerPoint; point < counts.points; ++point) {
        inside += pointInside(buffer + point * bytesPerPoint);
    }
    for (; offset < length; ++offset) {
        ++lanes.counts[0][buffer[offset]];
    }
    for (std::size_t value = 0; value < 256; ++value) {
        for (std::size_t lane = 0; lane < laneCount; ++lane) {
            counts.histogram[value] += lanes.counts[lane][value];
        }
    }
    counts.inside = inside;
    return counts;
}

} // namespace

ByteCounts countBytesPortable(const unsigned char* buffer, std::size_t length)
{
    Lanes lanes;
    std::uint64_t inside = 0;
    std::size_t offset = 0;
    for (; offset + blockBytes <= length; offset += blockBytes) {
        const unsigned char* block = buffer + offset;
        lanes.countBlock(block);
        for (std::size_t point = 0; point < blockBytes; point += bytesPerPoint) {
            inside += pointInside(block + point);
        }
    }
    return finish(buffer, length, offset, lanes, inside);
}

#if defined(__x86_64__)

bool avx2CountingAvailable()
{
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) ByteCounts countBytesAvx2(const unsigned char* buffer, std::size_t length)
{
    // Four points at a time: each 128-bit half holds two; the shuffle turns their big-endian 24-bit x and y
    // into the low and high 32 bits of a 64-bit lane.
    const __m256i toCoordinates = _mm256_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128,
                                                   2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    const __m256i radius = _mm256_set1_epi64x(static_cast<long long>(radiusSquared));
    __m256i outside = _mm256_setzero_si256();
    Lanes lanes;
    std::size_t offset = 0;
    // The second half is loaded from 16 bytes at block + 12, so the block loop keeps 4 bytes of slack.
    for (; offset + blockBytes + 4 <= length; offset += blockBytes) {
        const unsigned char* block = buffer + offset;
        lanes.countBlock(block);
        for (std::size_t quarter = 0; quarter < blockBytes; quarter += 4 * bytesPerPoint) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + quarter));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + quarter + 12));
            const __m256i xy = _mm256_shuffle_epi8(
                _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), toCoordinates);
            const __m256i y = _mm256_srli_epi64(xy, 32);
            const __m256i distance = _mm256_add_epi64(_mm256_mul_epu32(xy, xy), _mm256_mul_epu32(y, y));
            outside = _mm256_sub_epi64(outside, _mm256_cmpgt_epi64(distance, radius)); // -1 per outside point
        }
    }
    std::uint64_t outsideLanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(outsideLanes), outside);
    const std::uint64_t inside =
        offset / bytesPerPoint - (outsideLanes[0] + outsideLanes[1] + outsideLanes[2] + outsideLanes[3]);
    return finish(buffer, length, offset, lanes, inside);
}

#else

bool avx2CountingAvailable()
{
    return false;
}

ByteCounts countBytesAvx2(const unsigned char* buffer, std::size_t length)
{
    return countBytesPortable(buffer, length);
}

#endif

ByteCounts& ByteCounts::operator+=(const ByteCounts& next)
{
    for (std::size_t value = 0; value < histogram.size(); ++value) {
        histogram[value] += next.histogram[value];
    }
    points += next.points;
    inside += next.inside;
    return *this;
}

ByteCounts countBytes(const unsigned char* buffer, std::size_t length)
{
    static const bool useAvx2 = avx2CountingAvailable();
    return useAvx2 ? countBytesAvx2(buffer, length) : countBytesPortable(buffer, length);
}
