#pragma once
// The counting pass of the content statistics: the 256 byte-value counts and the Monte Carlo
// points of a buffer, exact integers whichever implementation produced them.
#include <array>
#include <cstddef>
#include <cstdint>

struct ByteCounts {
    std::array<std::uint64_t, 256> histogram{};
    std::uint64_t points = 0; // whole six-byte groups
    std::uint64_t inside = 0; // groups whose (x, y) lies inside the circle of radius 2^24 - 1

    // Adds the counts of the next piece of the same data. The points add up exactly when
    // every piece but the last is a whole number of six-byte groups.
    ByteCounts& operator+=(const ByteCounts& next);
};

// The fastest implementation this processor supports.
ByteCounts countBytes(const unsigned char* buffer, std::size_t length);

// Plain x86-64 (or any processor).
ByteCounts countBytesPortable(const unsigned char* buffer, std::size_t length);

// Decides the Monte Carlo points four at a time with AVX2; only call where
// avx2CountingAvailable() is true.
ByteCounts countBytesAvx2(const unsigned char* buffer, std::size_t length);
bool avx2CountingAvailable();
