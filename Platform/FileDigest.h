#pragma once
// The digest of a file's contents, streamed in pieces so that a large executable costs no more
// memory than a small one.
#include <openssl/types.h>

#include <optional>
#include <vector>

namespace platform {

// Reads fd from its current offset to its end and digests what it read with algorithm. None
// when a read or the digest fails; the caller keeps fd and closes it.
std::optional<std::vector<unsigned char>> digestOfFile(int fd, const EVP_MD* algorithm);

} // namespace platform
