#include "Daemon/ContentTest.h"

#include "Daemon/randomness/ByteCounting.h"
#include "Daemon/randomness/rt_combo.h"
#include "Platform/FileReading.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The file is read and counted a piece at a time through one small buffer on the stack. A
// buffer the size of the file would be fresh memory for every test: faulting it in, clearing
// it and unmapping it again costs more than the statistics, and parallel tests then queue on
// the process's memory map instead of running side by side. A whole number of six-byte
// groups, so the Monte Carlo points of the pieces add up to those of the whole.
constexpr std::size_t pieceSize = 16 * 1024 * 6;

// A helper thread is started for every this many pieces at most: starting one costs about
// what counting a piece does.
constexpr std::size_t piecesPerThreadAtLeast = 4;

using Header = std::array<std::uint8_t, content_test::headerLength>;

// How much to read: the whole file up to the limit, or the limit when the size is not known
// in advance (not a regular file, or one of the kernel's files that report no size).
struct ReadPlan {
    std::size_t length = content_test::maxBytesRead;
    bool sizeKnown = false; // only then can pieces be read at their offsets, side by side
};

ReadPlan planRead(int fd)
{
    if (const std::optional<std::size_t> length = platform::regularFileLength(fd)) {
        return {std::min(*length, content_test::maxBytesRead), true};
    }
    return {};
}

// What one thread counted.
struct Tally {
    ByteCounts counts;
    std::size_t length = 0;
    int error = 0; // errno of a failed read
};

// Counts one piece into tally, read at offset or, when that is none, from the file's
// position; false when there is nothing more to read (the file ended inside the piece, or a
// read failed).
bool countPiece(int fd, std::optional<std::uint64_t> offset, std::size_t size, Tally& tally, Header* header)
{
    unsigned char piece[pieceSize];
    const std::int64_t got = platform::readFully(fd, offset, piece, size);
    if (got < 0) {
        tally.error = errno;
        return false;
    }
    const auto length = static_cast<std::size_t>(got);
    if (header) {
        std::copy_n(piece, std::min(length, header->size()), header->begin());
    }
    tally.counts += countBytes(piece, length);
    tally.length += length;
    return length == size;
}

// Takes the next uncounted piece of the first plan.length bytes until none is left: at its
// offset where the size is known, else from the file's position (then on one thread only).
// Pieces are handed out one at a time rather than split up front, so a helper thread that is
// slow to get a processor simply counts fewer of them.
Tally countPieces(int fd, const ReadPlan& plan, std::atomic<std::size_t>& nextPiece, Header& header)
{
    Tally tally;
    for (std::size_t index = nextPiece++; index * pieceSize < plan.length; index = nextPiece++) {
        const std::size_t offset = index * pieceSize;
        if (!countPiece(fd, plan.sizeKnown ? std::optional<std::uint64_t>(offset) : std::nullopt,
                        std::min(pieceSize, plan.length - offset),
                        tally, index == 0 ? &header : nullptr)) {
            break; // the end of the file (or it shrank while it was read), or it cannot be read
        }
    }
    return tally;
}

// The calling thread and helperCount more share out the pieces; their tallies added up.
Tally countOnThreads(int fd, const ReadPlan& plan, std::size_t helperCount, Header& header)
{
    std::atomic<std::size_t> nextPiece{0};
    if (helperCount == 0) {
        return countPieces(fd, plan, nextPiece, header);
    }
    std::vector<Tally> tallies(helperCount + 1);
    {
        std::vector<std::jthread> helpers;
        for (std::size_t index = 1; index <= helperCount; ++index) {
            try {
                helpers.emplace_back([&, index] { tallies[index] = countPieces(fd, plan, nextPiece, header); });
            } catch (const std::system_error&) {
                break; // no more threads to be had: the others count what is left
            }
        }
        tallies.front() = countPieces(fd, plan, nextPiece, header);
    }
    Tally total;
    for (const Tally& tally : tallies) {
        total.counts += tally.counts;
        total.length += tally.length;
        total.error = total.error != 0 ? total.error : tally.error;
    }
    return total;
}

ContentTestResult statisticsOf(const ByteCounts& counts, std::size_t length, const Header& header)
{
    ContentTestResult result;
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

} // namespace

ContentTestResult testFile(const std::string& path, int* readError, unsigned threads)
{
    // Non-blocking, so that a named pipe planted where a file was cannot stall the test.
    const int fd = platform::openForReading(path);
    if (fd < 0) {
        if (readError) {
            *readError = errno;
        }
        return {};
    }
    const ContentTestResult result = testFile(fd, readError, threads);
    platform::closeFile(fd);
    return result;
}

ContentTestResult testFile(int fd, int* readError, unsigned threads)
{
    const ReadPlan plan = planRead(fd);
    const std::size_t pieces = (plan.length + pieceSize - 1) / pieceSize;
    const std::size_t helperCount =
        plan.sizeKnown ? std::min<std::size_t>(std::max(threads, 1u), pieces / piecesPerThreadAtLeast + 1) - 1 : 0;
    Header header{};
    const Tally tally = countOnThreads(fd, plan, helperCount, header);
    if (tally.error != 0) {
        if (readError) {
            *readError = tally.error;
        }
        return {};
    }

    return statisticsOf(tally.counts, tally.length, header);
}

ContentTestResult testBytes(std::span<const std::uint8_t> bytes)
{
    Header header{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), header.size()), header.begin());
    return statisticsOf(countBytes(bytes.data(), bytes.size()), bytes.size(), header);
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
