/*
 * Wraps the POSIX calls that open, measure and read files for callers that own the descriptor and
 * close it themselves; no state is kept between calls.
 */
#include "Platform/FileReading.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int openForReading(const std::string& path)
{
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

void closeFile(int fd)
{
    close(fd);
}

std::optional<std::size_t> regularFileLength(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        return static_cast<std::size_t>(status.st_size);
    }
    return std::nullopt;
}

std::optional<std::int64_t> fileSizeAt(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(status.st_size);
}

std::int64_t readFully(int fd, std::optional<std::uint64_t> offset, unsigned char* buffer, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        // Each round asks only for what is missing: with offset 100 and 30 bytes filled, the next
        // pread starts at 130. pread leaves the descriptor's own position alone, while read moves
        // it.
        const ssize_t got = offset ? pread(fd, buffer + filled, size - filled, static_cast<off_t>(*offset + filled))
                                   : read(fd, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // End of file: the count so far, perhaps 0, is the result.
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(filled);
}

} // namespace platform
