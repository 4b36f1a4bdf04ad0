#pragma once
// The content verdict: whether a file's bytes are encrypted, whatever form the ciphertext takes,
// and why. It decides around the statistics of the content test (ContentTest.h), which stay
// exactly as they are:
//   1. a format whose header says it is encrypted is encrypted, at any size;
//   2. a compressed stream or container is decoded by its own library and judged on what it
//      holds (an entry marked encrypted is encrypted);
//   3. images, media and documents are recognised by walking their structure; a real header
//      in front of other bytes is judged on those bytes;
//   4. hex, base32 and base64 text is decoded and judged;
//   5. the rest is judged by the statistics: the content test's rule over the first 3 MiB, a
//      test valid for the size of a small file, and blocks, for ciphertext in part of a file.
#include "Daemon/ContentTest.h"
#include "Daemon/content/ContentBytes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace content_verdict {
// The analysis of a writer's files passes only files of at least this many bytes.
inline constexpr std::size_t writerRuleFloor = 1024;
// Below this, statistics cannot tell ciphertext from anything else.
inline constexpr std::size_t statisticsFloor = 64;
// Blocks for ciphertext in part of a file.
inline constexpr std::size_t blockSize = 1024;
} // namespace content_verdict

struct ContentVerdict {
    bool encrypted = false;
    // What the bytes were found to be ("zip", "tar.xz", "PNG", "OpenPGP", "base64", ...), empty
    // when no format was recognised; nested formats are joined by " > ".
    std::string format;
    // Why the verdict is what it is, in a few words.
    std::string reason;
    // The content test's statistics of the first 3 MiB; empty when the file could not be read.
    ContentTestResult statistics;
    std::uint64_t length = 0;    // the file's length
    std::size_t bytesRead = 0;   // from its start, at most 3 MiB (formats may look further in)
    int readError = 0;           // errno when the file could not be read
};

// What the verdict is asked for.
enum class SizeFloor {
    writerRule, // files under writerRuleFloor are not judged (the writer rule's floor)
    none,       // judged at any size (a document replaced by its writer, the scan tool)
};

// Reads the file at fd (from its start; the descriptor stays open) and judges it.
ContentVerdict judgeContent(int fd, SizeFloor floor = SizeFloor::writerRule);
// The same on a path (opened non-blocking, so a named pipe cannot stall it).
ContentVerdict judgeContent(const std::string& path, SizeFloor floor = SizeFloor::writerRule);
// The same on bytes in memory.
ContentVerdict judgeBytes(std::span<const std::uint8_t> bytes, SizeFloor floor = SizeFloor::none);

// For a file under the writer rule's floor, given whole: whether it could be ciphertext too
// short to tell alone. No format accounts for its bytes, and they look random for their
// length, or are too few for that test and spread as evenly as random bytes would.
bool mayBeShortCiphertext(std::span<const std::uint8_t> bytes);
// Whether bytes taken from several such files look random, by the content test's rule or the
// test valid for their length.
bool lookRandomTogether(std::span<const std::uint8_t> bytes);

// judgeContent(...).encrypted: what the analysis of a writer's files asks.
bool isEncrypted(const std::string& path);
bool isEncrypted(int fd);
