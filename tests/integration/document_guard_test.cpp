// The document guard against the real kernel, as root: each kind of change waits for its
// original to be kept, a guard that stalls or ends holds nobody beyond its bound, folders made
// later are guarded too, and where pre-content events are refused the opens are guarded.
#include "Platform/DocumentGuard.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::DocumentGuard;
using platform::FileOnDevice;
using platform::GuardMode;

namespace {

const std::string original = std::string(5000, 'o') + "the original";

std::string contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string contentsOf(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

FileOnDevice identityOf(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return {info.st_dev, info.st_ino};
}

// Runs work in a child of the test (the guard lets its own process through unasked).
pid_t runChild(const std::function<void()>& work)
{
    const pid_t child = fork();
    if (child == 0) {
        work();
        _exit(0);
    }
    return child;
}

bool ends(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    int status = 0;
    return eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, limit);
}

// A guard whose keeps are copies held in memory, for writers it is told need them.
struct KeepingGuard {
    explicit KeepingGuard(DocumentGuard::Options options = {})
        : guard({[this](const platform::ProcessIdentity&) { return unproven.load(); },
                 [this](const platform::EventFile& file, const platform::ProcessIdentity&, DocumentGuard::Clock::time_point) {
                     if (stall) {
                         stall();
                     }
                     std::lock_guard lock(keptLock);
                     kept[*file.identity()] = contentsOf(file.fd());
                     ++keeps;
                     return true;
                 },
                 [this](const platform::EventFile& file, const platform::ProcessIdentity&, DocumentGuard::Clock::time_point) {
                     std::lock_guard lock(keptLock);
                     ++named[*file.identity()];
                     return true;
                 },
                 [this](const platform::EventFile&, const platform::ProcessIdentity&) { ++unprotected; }},
                options)
    {
    }

    std::optional<std::string> keptOf(const std::string& path)
    {
        std::lock_guard lock(keptLock);
        const auto found = kept.find(identityOf(path));
        return found == kept.end() ? std::nullopt : std::optional(found->second);
    }

    std::atomic<bool> unproven{true};
    std::function<void()> stall;
    std::mutex keptLock;
    std::map<FileOnDevice, std::string> kept;
    std::map<FileOnDevice, int> named; // how often each was given a second name
    std::atomic<int> keeps{0};
    std::atomic<int> unprotected{0};
    DocumentGuard guard;
};

bool marked(KeepingGuard& keeping, std::size_t folders)
{
    return eventually([&] { return keeping.guard.markedFolders() >= folders; });
}

struct Change {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool changes; // false: a read, which keeps nothing
};

void writeAt(const std::string& path, int flags, const std::string& text, off_t at = -1)
{
    const int fd = open(path.c_str(), flags);
    if (at < 0) {
        [[maybe_unused]] auto n = write(fd, text.data(), text.size());
    } else {
        [[maybe_unused]] auto n = pwrite(fd, text.data(), text.size(), at);
    }
    close(fd);
}

const std::vector<Change> changes = {
    {"write in place", [](const std::string& p) { writeAt(p, O_WRONLY, "ciphertext"); }, true},
    {"pwrite far in", [](const std::string& p) { writeAt(p, O_WRONLY, "x", 4000); }, true},
    {"append", [](const std::string& p) { writeAt(p, O_WRONLY | O_APPEND, "more"); }, true},
    {"open that truncates", [](const std::string& p) { close(open(p.c_str(), O_WRONLY | O_TRUNC)); }, true},
    {"ftruncate", [](const std::string& p) { const int fd = open(p.c_str(), O_RDWR); [[maybe_unused]] int r = ftruncate(fd, 3); close(fd); }, true},
    {"fallocate punching a hole",
     [](const std::string& p) { const int fd = open(p.c_str(), O_RDWR); fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096); close(fd); }, true},
    {"shared writable mapping",
     [](const std::string& p) {
         const int fd = open(p.c_str(), O_RDWR);
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         static_cast<char*>(map)[0] = 'M';
         munmap(map, 4096);
         close(fd);
     }, true},
    {"copy_file_range into it",
     [](const std::string& p) {
         const std::string from = p + ".source";
         const int in = open(from.c_str(), O_RDONLY);
         const int out = open(p.c_str(), O_WRONLY);
         loff_t at = 0;
         copy_file_range(in, nullptr, out, &at, 6, 0);
         close(in);
         close(out);
     }, true},
    {"read", [](const std::string& p) { char b[64]; const int fd = open(p.c_str(), O_RDONLY); [[maybe_unused]] auto n = read(fd, b, sizeof b); close(fd); }, false},
    {"private mapping",
     [](const std::string& p) {
         const int fd = open(p.c_str(), O_RDWR);
         void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
         static_cast<char*>(map)[0] = 'P';
         munmap(map, 4096);
         close(fd);
     }, false},
    {"copy_file_range out of it",
     [](const std::string& p) {
         const std::string to = p + ".copy";
         const int in = open(p.c_str(), O_RDONLY);
         const int out = open(to.c_str(), O_WRONLY | O_CREAT, 0600);
         copy_file_range(in, nullptr, out, nullptr, 6, 0);
         close(in);
         close(out);
     }, false},
};

} // namespace

TEST(DocumentGuard, EachChangeWaitsForItsOriginalAndReadsKeepNothing)
{
    TempDirectory folder;
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    keeping.guard.guard({folder.path()});
    ASSERT_TRUE(marked(keeping, 1));
    EXPECT_EQ(keeping.guard.mode(), GuardMode::beforeEachChange);
    int index = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = folder.write("doc" + std::to_string(index++), original);
        folder.write(std::filesystem::path(path).filename().string() + ".source", "source bytes");
        ASSERT_TRUE(ends(runChild([&] { change.make(path); })));
        const auto kept = keeping.keptOf(path);
        if (change.changes) {
            ASSERT_TRUE(kept.has_value());
            EXPECT_TRUE(*kept == original);
            EXPECT_NE(contentsOf(path), original);
        } else {
            EXPECT_FALSE(kept.has_value());
        }
    }
}

TEST(DocumentGuard, AKeptDocumentIsLeftAloneUntilAskedToWatchItAgainAndProvenWritersKeepNothing)
{
    TempDirectory folder;
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    const std::string path = folder.write("letter.txt", original);
    const std::string other = folder.write("other.txt", original);
    keeping.guard.guard({folder.path()});
    ASSERT_TRUE(marked(keeping, 1));

    ASSERT_TRUE(ends(runChild([&] {
        for (int i = 0; i < 100; ++i) {
            writeAt(path, O_WRONLY, "write " + std::to_string(i), i * 10);
        }
    })));
    EXPECT_EQ(keeping.keeps.load(), 1);
    const auto askedAfterFirstRun = keeping.guard.counts().questions;
    ASSERT_TRUE(ends(runChild([&] { writeAt(path, O_WRONLY, "later"); })));
    EXPECT_LE(keeping.guard.counts().questions, askedAfterFirstRun + 1); // its open, at most

    keeping.guard.watchAgain(identityOf(path));
    const std::string changedOnce = contentsOf(path);
    ASSERT_TRUE(ends(runChild([&] { writeAt(path, O_WRONLY, "again"); })));
    EXPECT_EQ(keeping.keeps.load(), 2);
    EXPECT_TRUE(keeping.keptOf(path) == changedOnce);

    keeping.unproven = false;
    ASSERT_TRUE(ends(runChild([&] { writeAt(other, O_WRONLY | O_TRUNC, "proven"); })));
    EXPECT_FALSE(keeping.keptOf(other).has_value());
}

TEST(DocumentGuard, AnOpenThatChangesNothingKeepsTheNameOnceForAWriterThatNeedsIt)
{
    TempDirectory folder;
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    const std::string read = folder.write("read.txt", original);
    const std::string byProven = folder.write("proven.txt", original);
    keeping.guard.guard({folder.path()});
    ASSERT_TRUE(marked(keeping, 1));
    const auto readTwice = [](const std::string& path) {
        for (int i = 0; i < 2; ++i) {
            char b[16];
            const int fd = open(path.c_str(), O_RDONLY);
            [[maybe_unused]] auto n = ::read(fd, b, sizeof b);
            close(fd);
        }
    };
    ASSERT_TRUE(ends(runChild([&] { readTwice(read); })));
    keeping.unproven = false;
    ASSERT_TRUE(ends(runChild([&] { readTwice(byProven); })));
    std::lock_guard lock(keeping.keptLock);
    EXPECT_EQ(keeping.named[identityOf(read)], 1);
    EXPECT_EQ(keeping.named.count(identityOf(byProven)), 0u);
    EXPECT_TRUE(keeping.kept.empty());
}

TEST(DocumentGuard, AKeepThatStallsHoldsTheWriterOnlyUntilTheBound)
{
    TempDirectory folder;
    KeepingGuard keeping({std::chrono::milliseconds(300), 2});
    std::atomic<bool> release{false};
    keeping.stall = [&] { eventually([&] { return release.load(); }, std::chrono::seconds(60)); };
    ASSERT_TRUE(keeping.guard.start());
    const std::string path = folder.write("slow.txt", original);
    keeping.guard.guard({folder.path()});
    ASSERT_TRUE(marked(keeping, 1));

    const pid_t writer = runChild([&] { writeAt(path, O_WRONLY, "changed anyway"); });
    // The keep is still stuck, yet the write went through.
    EXPECT_TRUE(ends(writer));
    EXPECT_FALSE(release.load());
    EXPECT_TRUE(contentsOf(path).starts_with("changed anyway"));
    EXPECT_TRUE(eventually([&] { return keeping.guard.counts().late == 1; }));
    release = true;
    EXPECT_TRUE(eventually([&] { return keeping.unprotected.load() == 1; }));
}

TEST(DocumentGuard, WhenTheGuardEndsTheKernelLetsWaitingChangesThrough)
{
    TempDirectory folder;
    const std::string path = folder.write("held.txt", original);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A guard of its own, in a child, that never answers within the test.
    const pid_t guardProcess = fork();
    if (guardProcess == 0) {
        DocumentGuard guard({[](const platform::ProcessIdentity&) { return true; },
                             [](const platform::EventFile&, const platform::ProcessIdentity&, DocumentGuard::Clock::time_point) {
                                 pause();
                                 return false;
                             },
                             {},
                             {}},
                            {std::chrono::hours(1), 1});
        guard.start();
        guard.guard({folder.path()});
        while (guard.markedFolders() == 0) {
            usleep(1000);
        }
        [[maybe_unused]] auto n = write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const pid_t writer = runChild([&] { writeAt(path, O_WRONLY, "after the guard"); });
    EXPECT_FALSE(ends(writer, std::chrono::milliseconds(500))); // held while the guard lives
    kill(guardProcess, SIGKILL);
    waitpid(guardProcess, nullptr, 0);
    EXPECT_TRUE(ends(writer));
    EXPECT_TRUE(contentsOf(path).starts_with("after the guard"));
}

TEST(DocumentGuard, FoldersMadeOrMovedInLaterAreGuardedButCachesAndDotFoldersAreNot)
{
    TempDirectory folder;
    TempDirectory elsewhere;
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    keeping.guard.guard({folder.path()});
    ASSERT_TRUE(marked(keeping, 1));

    // A cache tagged only after it was made, and a hidden folder.
    folder.write("thumbnails/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
    const std::string thumbnail = folder.write("thumbnails/t1.png", original);
    const std::string hidden = folder.write(".config/settings.ini", original);
    std::filesystem::create_directories(folder.path() + "/new/deeper");
    const std::string made = folder.write("new/deeper/report.txt", original);
    const std::string movedTree = elsewhere.write("album/2026/photo.raw", original);
    std::filesystem::rename(elsewhere.path() + "/album", folder.path() + "/album");
    const std::string moved = folder.path() + "/album/2026/photo.raw";
    // 1 + new + deeper + album + 2026, after the cache's folder and its tag, in that order
    ASSERT_TRUE(marked(keeping, 5));

    for (const std::string& path : {made, moved, hidden, thumbnail}) {
        ASSERT_TRUE(ends(runChild([&] { writeAt(path, O_WRONLY, "ciphertext"); })));
    }
    EXPECT_TRUE(keeping.keptOf(made) == original);
    EXPECT_TRUE(keeping.keptOf(moved) == original);
    EXPECT_FALSE(keeping.keptOf(hidden).has_value());
    EXPECT_FALSE(keeping.keptOf(thumbnail).has_value());
}

TEST(DocumentGuard, AGuardedFolderMadeAfterTheGuardStartedIsGuardedOnceItIsThere)
{
    TempDirectory parent;
    const std::string later = parent.path() + "/Documents";
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    keeping.guard.guard({later});
    std::filesystem::create_directories(later);
    const std::string path = parent.write("Documents/plan.txt", original);
    ASSERT_TRUE(marked(keeping, 1));
    ASSERT_TRUE(ends(runChild([&] { writeAt(path, O_WRONLY, "ciphertext"); })));
    EXPECT_TRUE(keeping.keptOf(path) == original);
}

TEST(DocumentGuard, WherePreContentEventsAreRefusedTheOpensThatCouldChangeAreGuarded)
{
    ASSERT_TRUE(enterPrivateMountNamespace());
    TempDirectory mountPoint;
    ASSERT_TRUE(mountTmpfs(mountPoint.path())); // no pre-content events on tmpfs
    KeepingGuard keeping;
    ASSERT_TRUE(keeping.guard.start());
    const std::string path = mountPoint.path() + "/doc.txt";
    const std::string readOnly = mountPoint.path() + "/read.txt";
    std::ofstream(path) << original;
    std::ofstream(readOnly) << original;
    keeping.guard.guard({mountPoint.path()});
    ASSERT_TRUE(marked(keeping, 1));
    EXPECT_EQ(keeping.guard.mode(), GuardMode::atWritableOpens);

    ASSERT_TRUE(ends(runChild([&] { writeAt(path, O_RDWR, "ciphertext"); })));
    ASSERT_TRUE(ends(runChild([&] { char b[8]; const int fd = open(readOnly.c_str(), O_RDONLY); [[maybe_unused]] auto n = read(fd, b, 8); close(fd); })));
    EXPECT_TRUE(keeping.keptOf(path) == original);
    EXPECT_FALSE(keeping.keptOf(readOnly).has_value());
}
