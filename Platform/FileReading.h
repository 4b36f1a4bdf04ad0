#pragma once
// Reading files by descriptor: what the content test and the analysis filter ask of a file.
// Needs nothing beyond the C library, so the content test's tool stays self-contained.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Opens path for reading, non-blocking (a named pipe planted where a file was cannot stall
// the reader), close-on-exec and never as a controlling terminal. -1 with errno set on failure.
int openForReading(const std::string& path);

// Closes a descriptor this process owns.
void closeFile(int fd);

// The length of the regular file open at fd; none when it is no regular file, reports no
// length (as some of the kernel's files do), or cannot be asked.
std::optional<std::size_t> regularFileLength(int fd);

// The size of the file at path, links followed; none when it cannot be had.
std::optional<std::int64_t> fileSizeAt(const std::string& path);

// Fills buffer from fd, retrying interrupted and short reads until it is full or the file
// ends: from the file's position when offset is none (pipes and files of unknown length),
// else at offset. Returns the byte count, or -1 with errno set.
std::int64_t readFully(int fd, std::optional<std::uint64_t> offset, unsigned char* buffer, std::size_t size);

} // namespace platform
