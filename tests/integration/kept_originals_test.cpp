// The store of kept originals on real filesystems, as root: what is kept before a change is put
// back byte for byte with its name, mode, owner and times, however the document was changed.
#include "Daemon/KeptOriginals.h"
#include "Shared/FileContents.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::ProcessIdentity;

namespace {

const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

constexpr uid_t owner = 1000;
constexpr gid_t group = 1001;
const struct timespec accessed = {1'600'000'000, 123'456'789};
const struct timespec modified = {1'500'000'000, 987'654'321};

auto soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// A folder of documents and a daemon folder beside it, on one filesystem.
struct Documents {
    explicit Documents(std::string top)
        : base(std::move(top)), daemon(base + "/daemon"), folder(base + "/home/user/Documents")
    {
        fs::create_directories(daemon);
        fs::create_directories(folder);
    }

    // A document of the user's with a mode and times of its own.
    std::string make(const std::string& name, const std::string& contents, mode_t mode = 0640) const
    {
        const std::string path = folder + "/" + name;
        writeFile(path, contents);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        const struct timespec times[2] = {accessed, modified};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    static void writeFile(const std::string& path, const std::string& contents)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(fd);
    }

    const std::string base;
    const std::string daemon;
    const std::string folder;
};

// Keeps the document as the permission event would give it: open for reading.
KeepResult keepOpen(KeptOriginals& kept, const std::string& path, const KeptWriter& writer)
{
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    KeepResult result = kept.keep(fd, writer, soon());
    close(fd);
    return result;
}

std::string contentsOf(const std::string& path)
{
    return readWholeFile(path).value_or("<missing>");
}

// How an offender changes a kept document.
struct Change {
    const char* name;
    void (*apply)(const std::string& path);
    bool leavesAChangedVersion; // under the document's name, to be moved aside
};

const Change changes[] = {
    {"rewritten in place",
     [](const std::string& path) { Documents::writeFile(path, "ciphertext, much longer than the original was"); }, true},
    {"renamed over",
     [](const std::string& path) {
         Documents::writeFile(path + ".tmp", "ciphertext in a new file");
         ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
     },
     true},
    {"unlinked", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
    {"encrypted and renamed away",
     [](const std::string& path) {
         Documents::writeFile(path, "ciphertext");
         ASSERT_EQ(rename(path.c_str(), (path + ".locked").c_str()), 0);
     },
     false},
    {"cut to nothing", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }, true},
};

void expectPutBack(const std::string& path, const std::string& original, mode_t mode)
{
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0); // before reading it changes its access time
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_gid, group);
    EXPECT_EQ(status.st_mtim.tv_sec, modified.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, modified.tv_nsec);
    EXPECT_EQ(status.st_atim.tv_sec, accessed.tv_sec);
    EXPECT_EQ(status.st_atim.tv_nsec, accessed.tv_nsec);
    EXPECT_EQ(status.st_nlink, 1u) << "the restored document shares its inode with nothing";
    EXPECT_EQ(contentsOf(path), original);
}

// Every way of changing a document leaves it restorable; the changed version is moved aside
// beside it, never deleted.
void restoresEveryChange(const std::string& top)
{
    const Documents documents(top);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        KeptOriginals kept(documents.daemon, {});
        const std::string original = std::string("the letter as it was\n\0with a NUL", 32);
        const std::string path = documents.make(std::string("letter ") + change.name + ".txt", original);
        const KeptWriter writer{{4242, 777ull}, {}, {}};
        ASSERT_EQ(keepOpen(kept, path, writer).status, KeepStatus::kept);
        EXPECT_EQ(keepOpen(kept, path, writer).status, KeepStatus::alreadyKept);

        change.apply(path);
        EXPECT_EQ(kept.changedCount({{writer.process}, {}}), 1u);
        EXPECT_EQ(kept.changedCount({{{4242, 778ull}}, {}}), 0u) << "another process that held the pid changed nothing";

        const auto results = kept.restoreFor({{writer.process}, {}});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, PutBackResult::Outcome::restored) << results[0].reason;
        expectPutBack(path, original, 0640);
        if (change.leavesAChangedVersion) {
            ASSERT_FALSE(results[0].movedAsideTo.empty());
            EXPECT_THAT(results[0].movedAsideTo, testing::StartsWith(fs::path(path).filename().string() + ".changed-"));
            EXPECT_TRUE(fs::exists(documents.folder + "/" + results[0].movedAsideTo));
            EXPECT_NE(contentsOf(documents.folder + "/" + results[0].movedAsideTo), original);
        } else {
            EXPECT_TRUE(results[0].movedAsideTo.empty());
        }
        EXPECT_TRUE(kept.list().empty()) << "what was put back is no longer kept";
        EXPECT_EQ(kept.bytesKept(), 0u);
    }
}

TEST(KeptOriginals, EveryChangeIsPutBackOnExt4)
{
    ASSERT_TRUE(logsOnStderr);
    TempDirectory root;
    restoresEveryChange(root.path());
}

} // namespace
