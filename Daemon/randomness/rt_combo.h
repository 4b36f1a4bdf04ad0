#pragma once
// The three statistics of the content test, computed in one pass over a buffer.
#include <cstdint>

// Writes the Shannon entropy (bits per byte), the chi-square statistic of the 256 byte-value
// counts against a uniform distribution, and the Monte Carlo estimate of pi (bytes taken six
// at a time as two big-endian 24-bit coordinates). A buffer with fewer than six bytes gives
// no point and an undefined (NaN) estimate; an empty one also gives a NaN chi-square.
void rt_combo(const unsigned char* buffer, std::int32_t length, double& entropy, double& chiSquare,
              double& monteCarloPi);
