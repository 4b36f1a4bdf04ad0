/*
 * Runs readWholeFile on paths in a temporary directory, checking both the contents it returns
 * whole and the errno it leaves when it refuses a path.
 */
#include "Shared/FileContents.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

namespace {

TEST(ReadWholeFile, ReadsRegularFilesWhole)
{
    TempDirectory dir;
    const std::string large(200000, 'x'); // more than one read's worth
    EXPECT_EQ(readWholeFile(dir.write("large", large)), large);
    EXPECT_EQ(readWholeFile(dir.write("empty", "")), "");
    // The limit is inclusive: five bytes pass under a limit of 5, while the six of "big" below
    // give EFBIG.
    EXPECT_EQ(readWholeFile(dir.write("capped", "12345"), 5), "12345");
}

TEST(ReadWholeFile, RefusesWhatIsNotASmallRegularFile)
{
    TempDirectory dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::size_t maxBytes;
        int error;
    } cases[] = {
        {dir.path() + "/missing", 100, ENOENT},
        {dir.path(), 100, EINVAL},  // a directory
        {fifo, 100, EINVAL},        // returns at once: no writer is waited for
        {dir.write("big", "123456"), 5, EFBIG},
    };
    for (const auto& c : cases) {
        // Cleared for each case, or the directory's EINVAL could pass for the fifo's.
        errno = 0;
        EXPECT_FALSE(readWholeFile(c.path, c.maxBytes)) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

} // namespace
