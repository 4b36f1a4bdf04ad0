#pragma once
// Compressed streams, archives and images made in memory (with the formats' own libraries where
// they have one), for tests and benchmarks of the content verdict.
#include <string>
#include <vector>

struct ArchiveEntry {
    std::string name;
    std::string contents;
};

// A gzip stream of data at the given level.
std::string gzipOf(const std::string& data, int level = 9);

// An archive: format "zip", "7zip", "ustar", "ar", or "raw" (one stream, no archive); filter
// "xz", "zstd", "gzip"... or none; a passphrase encrypts zip entries; options as the archive
// library takes them ("zip:compression=store").
std::string archiveOf(const char* format, const char* filter, const std::vector<ArchiveEntry>& entries,
                      const char* passphrase = nullptr, const char* options = nullptr);

// A PNG chunk: length, type, data and CRC-32.
std::string pngChunk(const std::string& type, const std::string& data);

// A real PNG of side by side grey pixels of noise, which compress to nearly random bytes.
std::string noisePng(int side, unsigned seed);

// Words of varied letters and lengths: text that compresses to bytes the statistics call random.
std::string variedText(std::size_t length, unsigned seed = 77);
