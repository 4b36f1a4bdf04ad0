#pragma once
// The digest of a file's contents, streamed in pieces so that a large executable costs no more
// memory than a small one.
#include <openssl/types.h>

#include <optional>
#include <vector>

namespace platform {

// Digests the whole of fd's contents with algorithm, read at explicit offsets so that one
// descriptor serves several digests and threads. None when a read or the digest fails (a
// FIFO or socket cannot be read at an offset); the caller keeps fd and closes it.
std::optional<std::vector<unsigned char>> digestOfFile(int fd, const EVP_MD* algorithm);

} // namespace platform
