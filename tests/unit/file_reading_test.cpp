/*
 * Exercises the descriptor-level read helpers on real files, links, fifos and pipes. Paths are
 * opened with openForReading, and the descriptor then goes to regularFileLength or readFully,
 * while fileSizeAt works from the path alone. readFully takes either an offset or nullopt, which
 * reads on from the current position. Its result is the count of bytes read, short only at the end
 * of the input, or -1 with errno set.
 */
#include "Platform/FileReading.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::closeFile;
using platform::fileSizeAt;
using platform::openForReading;
using platform::readFully;
using platform::regularFileLength;

// Owns a descriptor for the length of a test.
struct Descriptor {
    // Takes the result of an open as it is: a failed open's -1 is held and never closed. Copying
    // one would close the same descriptor twice.
    explicit Descriptor(int fd_) : fd(fd_) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            closeFile(fd);
        }
    }
    const int fd;
};

TEST(FileReading, LengthOnlyOfRegularFilesThatReportOne)
{
    TempDirectory dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::optional<std::size_t> expected;
    } cases[] = {
        {dir.write("data", std::string(5000, 'x')), 5000},
        {dir.write("empty", ""), std::nullopt},
        {fifo, std::nullopt},                // opened without a writer, and never waited on
        {"/proc/self/status", std::nullopt}, // the kernel's files report no length
        {dir.path(), std::nullopt},
    };
    for (const auto& c : cases) {
        const Descriptor file(openForReading(c.path));
        // Even the fifo and the directory must open; it is regularFileLength that turns them down
        // afterwards.
        ASSERT_GE(file.fd, 0) << c.path;
        EXPECT_EQ(regularFileLength(file.fd), c.expected) << c.path;
        EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
    }
    errno = 0;
    EXPECT_EQ(openForReading(dir.path() + "/missing"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileReading, SizeAtAPathFollowsLinks)
{
    TempDirectory dir;
    const std::string file = dir.write("file", std::string(1500, 'y'));
    ASSERT_EQ(symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
    EXPECT_EQ(fileSizeAt(file), 1500);
    // The link's own size would be the length of the path it holds, so 1500 shows the target was
    // measured.
    EXPECT_EQ(fileSizeAt(dir.path() + "/link"), 1500);
    // An empty file has size 0 here, whereas regularFileLength gives nullopt for one.
    EXPECT_EQ(fileSizeAt(dir.write("empty", "")), 0);
    EXPECT_EQ(fileSizeAt(dir.path() + "/missing"), std::nullopt);
}

TEST(FileReading, ReadsAtOffsetsToTheEndOfTheFile)
{
    TempDirectory dir;
    std::string contents;
    for (int i = 0; i < 1000; ++i) {
        // The pattern repeats every 251 bytes, so a read displaced by any smaller distance yields
        // different bytes.
        contents += static_cast<char>(i % 251);
    }
    const Descriptor file(openForReading(dir.write("file", contents)));
    ASSERT_GE(file.fd, 0);
    const struct {
        std::uint64_t offset;
        std::size_t size;
        std::int64_t expected;
    } cases[] = {{0, 1000, 1000}, {100, 50, 50}, {990, 50, 10}, {1000, 50, 0}, {5000, 50, 0}};
    // A read across the end is cut short: 50 bytes from 990 give 10. At or past the end the result
    // is 0, not an error.
    for (const auto& c : cases) {
        std::vector<unsigned char> buffer(c.size);
        ASSERT_EQ(readFully(file.fd, c.offset, buffer.data(), buffer.size()), c.expected) << c.offset;
        // substr throws for a start beyond the end, so offset 5000 is clamped to 1000, where it
        // gives an empty string.
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.expected), contents.substr(std::min<std::size_t>(c.offset, contents.size()), c.expected))
            << c.offset;
    }
    // Reads at offsets leave the file's position alone.
    std::vector<unsigned char> buffer(10);
    ASSERT_EQ(readFully(file.fd, std::nullopt, buffer.data(), buffer.size()), 10);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), contents.substr(0, 10));
}

TEST(FileReading, FillsTheBufferFromAPipeWrittenInPieces)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const Descriptor reader(ends[0]);
    std::thread writer([writeEnd = ends[1]] {
        for (int piece = 0; piece < 4; ++piece) {
            const std::string bytes(100, static_cast<char>('a' + piece));
            EXPECT_EQ(write(writeEnd, bytes.data(), bytes.size()), 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // so that reads come back short
        }
        // Ends the stream. The buffer has room for 600 bytes more than are sent, so with the write
        // end open the read would never return.
        close(writeEnd);
    });
    std::vector<unsigned char> buffer(1000);
    const std::int64_t got = readFully(reader.fd, std::nullopt, buffer.data(), buffer.size());
    // Joined before the assertion, which returns on failure: destroying a thread still joinable
    // would terminate the program.
    writer.join();
    ASSERT_EQ(got, 400); // all of it, up to the end of the stream
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 400),
              std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c') + std::string(100, 'd'));
}

TEST(FileReading, AFailedReadGivesItsError)
{
    unsigned char byte = 0;
    TempDirectory dir;
    const Descriptor directory(openForReading(dir.path()));
    ASSERT_GE(directory.fd, 0);
    errno = 0;
    EXPECT_EQ(readFully(directory.fd, std::nullopt, &byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    // The same failure with an offset given, so both ways of reading are seen to report errors.
    EXPECT_EQ(readFully(-1, 0, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
