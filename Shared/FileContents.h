#pragma once
// Reading a whole small file (list files, information dictionaries, /proc entries), writing a
// whole buffer, and asking whether anything is at a path.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// The file's bytes; none when it cannot be opened or read, is not a regular file (a FIFO left
// in its place must not block the caller), or holds more than maxBytes. Plain reads, so a
// /proc entry whose process ends mid-read is a failure, not an exception. On failure errno
// tells why (EINVAL: not a regular file; EFBIG: too large).
std::optional<std::string> readWholeFile(const std::string& path,
                                         std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Writes every byte to fd, carrying on after short writes and interruptions; false with errno
// set when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Whether anything, a dangling link included, is at path: links are not followed, so a link
// left where a file belongs counts as there.
bool existsAt(const std::string& path);
