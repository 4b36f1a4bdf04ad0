#include "Daemon/ContentTest.h"

#include "Daemon/randomness/ByteCounting.h"
#include "Daemon/randomness/rt_combo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file is read and counted a piece at a time through one small buffer on the stack. A
// buffer the size of the file would be fresh memory for every test: faulting it in, clearing
// it and unmapping it again costs more than the statistics, and parallel tests then queue on
// the process's memory map instead of running side by side. A whole number of six-byte
// groups, so the Monte Carlo points of the pieces add up to those of the whole.
constexpr std::size_t pieceSize = 16 * 1024 * 6;

// How much to read: the whole file up to the limit, or the limit when the size is not known
// in advance (not a regular file, or one of the kernel's files that report no size).
std::size_t bytesToRead(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        return std::min(static_cast<std::size_t>(status.st_size), content_test::maxBytesRead);
    }
    return content_test::maxBytesRead;
}

// Fills piece from fd, retrying short reads until it is full or the file ends. Returns the
// byte count, or -1 with errno set.
ssize_t readPiece(int fd, unsigned char* piece, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read(fd, piece + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

} // namespace

ContentTestResult testFile(const std::string& path, int* readError)
{
    ContentTestResult result;
    // Non-blocking, so that a named pipe planted where a file was cannot stall the test.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (readError) {
            *readError = errno;
        }
        return result;
    }
    ByteCounts counts;
    std::size_t length = 0;
    std::array<std::uint8_t, content_test::headerLength> header{};
    unsigned char piece[pieceSize];
    for (std::size_t left = bytesToRead(fd); left > 0;) {
        const ssize_t got = readPiece(fd, piece, std::min(left, pieceSize));
        if (got < 0) {
            if (readError) {
                *readError = errno;
            }
            close(fd);
            return result;
        }
        const auto size = static_cast<std::size_t>(got);
        if (length == 0) {
            std::copy_n(piece, std::min(size, header.size()), header.begin());
        }
        counts += countBytes(piece, size);
        length += size;
        left -= size;
        if (size < pieceSize) {
            break; // the end of the file
        }
    }
    close(fd);

    double entropy = 0;
    double chiSquare = 0;
    double estimate = 0;
    rt_combo(counts, entropy, chiSquare, estimate);
    result.entropy = entropy;
    result.chisquare = chiSquare;
    result.montecarlo = std::fabs(content_test::pi - estimate) / content_test::pi * 100;
    if (length > content_test::headerLength) {
        result.header = header;
    }
    return result;
}

bool isImage(std::span<const std::uint8_t> header)
{
    static constexpr std::uint8_t signatures[][4] = {
        {0xFF, 0xD8, 0xFF, 0xDB}, // JPEG
        {0xFF, 0xD8, 0xFF, 0xE0}, // JPEG (JFIF)
        {0x89, 0x50, 0x4E, 0x47}, // PNG
        {0x47, 0x49, 0x46, 0x38}, // GIF8
        {0x4D, 0x4D, 0x00, 0x2A}, // big-endian TIFF
        {0x69, 0x63, 0x6E, 0x73}, // icns
    };
    if (header.size() < 4) {
        return false;
    }
    return std::any_of(std::begin(signatures), std::end(signatures),
                       [&](const std::uint8_t(&signature)[4]) { return std::equal(signature, signature + 4, header.begin()); });
}

bool looksEncrypted(const ContentTestResult& result)
{
    if (result.header && isImage(*result.header)) {
        return false;
    }
    if (result.entropy.value_or(0) < content_test::entropyFloor) {
        return false;
    }
    const double monteCarlo = result.montecarlo.value_or(0);
    if (monteCarlo > content_test::monteCarloCeiling) {
        return false;
    }
    if (monteCarlo <= content_test::monteCarloTrusted) {
        return true;
    }
    return result.chisquare.value_or(0) <= content_test::chiSquareCeiling;
}

bool isEncrypted(const std::string& path)
{
    return looksEncrypted(testFile(path));
}
