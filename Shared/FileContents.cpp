/*
 * Moves whole files and buffers through plain descriptors, telling of failure by return value and
 * errno.
 */
#include "Shared/FileContents.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> readWholeFile(const std::string& path, std::size_t maxBytes)
{
    // O_NONBLOCK lets the open of a FIFO return at once, so the S_ISREG test can refuse it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> contents;
    int failure = 0;
    if (fstat(fd, &status) != 0) {
        failure = errno;
    } else if (!S_ISREG(status.st_mode)) {
        failure = EINVAL;
    } else {
        std::string bytes;
        char buffer[65536];
        ssize_t got;
        // The file's stated size is not used, as /proc entries give 0. With maxBytes 10, a 10-byte
        // file passes and an 11-byte one ends as EFBIG.
        while ((got = read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= maxBytes) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (got < 0) {
            failure = errno;
        } else if (bytes.size() > maxBytes) {
            failure = EFBIG;
        } else {
            contents = std::move(bytes);
        }
    }
    // close may change errno, so the cause is kept in failure and put back afterwards.
    close(fd);
    errno = failure;
    return contents;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool existsAt(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}
