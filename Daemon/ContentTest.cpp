#include "Daemon/ContentTest.h"

#include "Daemon/randomness/rt_combo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The read buffer: an anonymous mapping of its own, so its memory goes back to the system
// when the test ends. A buffer of a few MiB is backed by huge pages where the kernel allows
// it: faulting in and clearing 4 KiB pages one at a time costs more than the statistics.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t size) : size_(size)
    {
        const bool huge = size >= hugePageSize;
        mappedSize_ = huge ? roundUp(size, hugePageSize) + hugePageSize : std::max<std::size_t>(size, 1);
        mapping_ = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping_ == MAP_FAILED) {
            return;
        }
        bytes_ = static_cast<unsigned char*>(mapping_);
        if (huge) {
            bytes_ = reinterpret_cast<unsigned char*>(roundUp(reinterpret_cast<std::uintptr_t>(bytes_), hugePageSize));
            madvise(bytes_, roundUp(size, hugePageSize), MADV_HUGEPAGE); // advice only: fine if refused
        }
    }
    ~ReadBuffer()
    {
        if (mapping_ != MAP_FAILED) {
            munmap(mapping_, mappedSize_);
        }
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    bool valid() const { return mapping_ != MAP_FAILED; }
    unsigned char* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t hugePageSize = 2 << 20;
    static constexpr std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

    std::size_t size_;
    std::size_t mappedSize_ = 0;
    void* mapping_ = MAP_FAILED;
    unsigned char* bytes_ = nullptr;
};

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

// Fills the buffer from the start of fd, retrying short reads until the end of the file.
// Returns the byte count, or -1 with errno set.
ssize_t readHead(int fd, const ReadBuffer& buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = read(fd, buffer.bytes() + filled, buffer.size() - filled);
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
    const ReadBuffer buffer(bytesToRead(fd));
    const ssize_t length = buffer.valid() ? readHead(fd, buffer) : -1;
    const int savedErrno = errno;
    close(fd);
    if (length < 0) {
        if (readError) {
            *readError = savedErrno;
        }
        return result;
    }

    double entropy = 0;
    double chiSquare = 0;
    double estimate = 0;
    rt_combo(buffer.bytes(), static_cast<std::int32_t>(length), entropy, chiSquare, estimate);
    result.entropy = entropy;
    result.chisquare = chiSquare;
    result.montecarlo = std::fabs(content_test::pi - estimate) / content_test::pi * 100;
    if (static_cast<std::size_t>(length) > content_test::headerLength) {
        result.header.emplace();
        std::copy_n(buffer.bytes(), content_test::headerLength, result.header->begin());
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
