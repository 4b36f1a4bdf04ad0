#pragma once
// Whether a file's contents look encrypted: entropy, Monte Carlo error and chi-square of its
// first bytes, with common image formats excluded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace content_test {
inline constexpr std::size_t maxBytesRead = 0x300000; // 3 MiB from the start of the file
inline constexpr std::size_t headerLength = 16;
inline constexpr double pi = 3.141592653589793;
inline constexpr double entropyFloor = 7.95;
inline constexpr double monteCarloCeiling = 1.5;
inline constexpr double monteCarloTrusted = 0.5; // below this chi-square is not consulted
inline constexpr double chiSquareCeiling = 400;
} // namespace content_test

// The result of testFile. Every value is absent when the file could not be opened or read;
// "header" is present only when more than 16 bytes were read.
struct ContentTestResult {
    std::optional<double> entropy;
    std::optional<double> chisquare;
    std::optional<double> montecarlo; // error of the estimate of pi, in percent of pi
    std::optional<std::array<std::uint8_t, content_test::headerLength>> header;

    bool empty() const { return !entropy && !chisquare && !montecarlo && !header; }
};

// Reads up to 3 MiB from the start of the file and computes its statistics. On failure the
// result is empty and, when readError is given, it receives the errno of the failing call.
// With threads above 1 the pieces of a large regular file are counted side by side, with the
// same result; the daemon tests many files at once and keeps to one thread a file.
ContentTestResult testFile(const std::string& path, int* readError = nullptr, unsigned threads = 1);
// The same on a file already open for reading; the descriptor stays open.
ContentTestResult testFile(int fd, int* readError = nullptr, unsigned threads = 1);
// The same statistics of bytes already in memory (all of them, whatever their length).
ContentTestResult testBytes(std::span<const std::uint8_t> bytes);

// True when the first four bytes are a JPEG, PNG, GIF, big-endian TIFF or icns signature.
bool isImage(std::span<const std::uint8_t> header);

// The decision over a test result: an image is never encrypted, a missing value counts as 0.
bool looksEncrypted(const ContentTestResult& result);
