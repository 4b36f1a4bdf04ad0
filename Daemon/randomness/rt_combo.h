#pragma once
// The three statistics of the content test, computed in one pass over a buffer.
#include <cstdint>

struct ByteCounts;

// Writes the Shannon entropy (bits per byte), the chi-square statistic of the 256 byte-value
// counts against a uniform distribution, and the Monte Carlo estimate of pi (bytes taken six
// at a time as two big-endian 24-bit coordinates). A buffer with fewer than six bytes gives
// no point and an undefined (NaN) estimate; an empty one also gives a NaN chi-square.
void rt_combo(const unsigned char* buffer, std::int32_t length, double& entropy, double& chiSquare,
              double& monteCarloPi);

// The same three statistics from the counts of the whole data, which may have been counted
// piece by piece.
void rt_combo(const ByteCounts& counts, double& entropy, double& chiSquare, double& monteCarloPi);
