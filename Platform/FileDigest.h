#pragma once
// The digest of a file's contents, streamed in pieces so that a large executable costs no more
// memory than a small one, and of bytes in memory.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

enum class DigestAlgorithm { md5, sha1, sha256 };

// Digests the whole of fd's contents with algorithm, read at explicit offsets so that one
// descriptor serves several digests and threads. None when a read or the digest fails (a
// FIFO or socket cannot be read at an offset); the caller keeps fd and closes it.
std::optional<std::vector<unsigned char>> digestOfFile(int fd, DigestAlgorithm algorithm);

// Digests bytes with algorithm; none when the digest fails.
std::optional<std::vector<unsigned char>> digestOfBytes(std::span<const std::uint8_t> bytes, DigestAlgorithm algorithm);

} // namespace platform
