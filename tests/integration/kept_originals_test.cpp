// The store of kept originals on real filesystems, as root: what is kept before a change is put
// back byte for byte with its name, mode, owner and times, however the document was changed.
#include "Daemon/KeptOriginals.h"
#include "Daemon/OffenderDocuments.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopFilesystem.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::ProcessIdentity;

namespace {

const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;
// Every loop mount stays in this test's own namespace.
const bool ownMounts = enterPrivateMountNamespace();

constexpr uid_t owner = 1000;
constexpr gid_t group = 1001;
const struct timespec accessed = {1'600'000'000, 123'456'789};
const struct timespec modified = {1'500'000'000, 987'654'321};

auto soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// A folder of documents, and the daemon's folder.
struct Documents {
    Documents(std::string top, std::string daemonFolder)
        : base(std::move(top)), daemon(std::move(daemonFolder)), folder(base + "/home/user/Documents")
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
void restoresEveryChange(const Documents& documents, platform::CopyMethod method, const std::string& storeFolder)
{
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        KeptOriginals kept(documents.daemon, {});
        const std::string original = std::string("the letter as it was\n\0with a NUL", 32);
        const std::string path = documents.make(std::string("letter ") + change.name + ".txt", original);
        const KeptWriter writer{{4242, 777ull}, {}, {}};
        ASSERT_EQ(keepOpen(kept, path, writer).status, KeepStatus::kept);
        EXPECT_EQ(keepOpen(kept, path, writer).status, KeepStatus::alreadyKept);
        ASSERT_EQ(kept.list().size(), 1u);
        EXPECT_EQ(kept.list()[0].method, method);
        EXPECT_EQ(kept.list()[0].store, storeFolder);
        struct stat store {};
        ASSERT_EQ(stat(storeFolder.c_str(), &store), 0);
        EXPECT_EQ(store.st_mode & 07777, 0700u);
        EXPECT_EQ(store.st_uid, 0u);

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
        EXPECT_EQ(kept.use().bytes, 0u);
    }
}

// xfs and btrfs clone the blocks, ext4 copies them; the store is the daemon's folder where it
// is on the document's filesystem, else a hidden folder at the filesystem's top.
TEST(KeptOriginals, EveryChangeIsPutBackOnEachFilesystem)
{
    ASSERT_TRUE(logsOnStderr);
    ASSERT_TRUE(ownMounts);
    const struct {
        const char* type;
        bool daemonOnIt;
        platform::CopyMethod method;
    } filesystems[] = {
        {"ext4", true, platform::CopyMethod::copy},
        {"ext4", false, platform::CopyMethod::copy},
        {"xfs", false, platform::CopyMethod::reflink},
        {"btrfs", false, platform::CopyMethod::reflink},
    };
    TempDirectory root;
    int number = 0;
    for (const auto& filesystem : filesystems) {
        SCOPED_TRACE(std::string(filesystem.type) + (filesystem.daemonOnIt ? ", daemon folder on it" : ""));
        const LoopFilesystem disk(filesystem.type, root.path() + "/disk" + std::to_string(++number));
        ASSERT_TRUE(disk.mounted()) << disk.failure();
        const std::string daemon = filesystem.daemonOnIt ? disk.path() + "/Library/Tidewall" : root.path() + "/daemon";
        const Documents documents(disk.path(), daemon);
        restoresEveryChange(documents, filesystem.method,
                            filesystem.daemonOnIt ? daemon + "/keptOriginals" : disk.path() + "/.tidewall-kept-originals");
    }
}

TEST(KeptOriginals, TmpfsIsRefusedClearly)
{
    ASSERT_TRUE(ownMounts);
    TempDirectory root;
    ASSERT_TRUE(mountTmpfs(root.path() + "/memory"));
    const Documents documents(root.path() + "/memory", root.path() + "/daemon");
    KeptOriginals kept(documents.daemon, {});
    const KeepResult result = keepOpen(kept, documents.make("notes.txt", "in memory"), {{77, 1ull}, {}, {}});
    EXPECT_EQ(result.status, KeepStatus::refused);
    EXPECT_THAT(result.reason, testing::HasSubstr("tmpfs"));
    EXPECT_TRUE(kept.list().empty());
    umount2((root.path() + "/memory").c_str(), MNT_DETACH);
}

// A fixture on one ext4 disk, for the store's own rules.
struct StoreOnDisk : testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(ownMounts);
        ASSERT_TRUE(disk.mounted()) << disk.failure();
    }
    std::string storeFolder() const { return disk.path() + "/.tidewall-kept-originals"; }

    TempDirectory root;
    LoopFilesystem disk{"ext4", root.path() + "/disk"};
    Documents documents{disk.path(), root.path() + "/daemon"};
};

// The oldest originals go first, each with a line in the log; none larger than the whole
// limit is kept at all.
TEST_F(StoreOnDisk, NeverGrowsPastItsLimit)
{
    constexpr std::uint64_t limit = 1u << 20;
    KeptOriginals kept(documents.daemon, {limit, std::chrono::hours(1)});
    const std::string piece(300u << 10, 'x');
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(keepOpen(kept, documents.make("doc" + std::to_string(i), piece), {{100 + i, 1ull}, {}, {}}).status,
                  KeepStatus::kept);
        EXPECT_LE(kept.use().bytes, limit);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto listed = kept.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "doc3") << "the three oldest were dropped";
    EXPECT_EQ(listed[2].name, "doc5");
    EXPECT_THAT(log, testing::HasSubstr("dropped the kept original of " + documents.folder + "/doc0"));
    EXPECT_THAT(log, testing::HasSubstr("the oldest, to stay within the limit of 1 MiB"));

    const std::size_t filesBefore = std::distance(fs::directory_iterator(storeFolder()), fs::directory_iterator());
    EXPECT_EQ(filesBefore, 3u * 2 + 1) << "a copy and a link for each kept original, and the index";
    EXPECT_EQ(keepOpen(kept, documents.make("large", std::string(limit + 1, 'y')), {{200, 1ull}, {}, {}}).status,
              KeepStatus::tooLarge);
    EXPECT_EQ(kept.list().size(), 3u) << "nothing was dropped for an original that could never fit";
}

// What was kept outlives the daemon: a new store object reads it back and can put it back.
// A damaged index is set aside, never overwritten, and the copies it listed stay.
TEST_F(StoreOnDisk, OutlivesARestartAndSetsADamagedIndexAside)
{
    const KeptWriter writer{{300, 5ull}, platform::ProcessIdentity{299, 4ull}, platform::FileOnDevice{8, 1234}};
    const std::string first = documents.make("first.odt", "first original");
    const std::string second = documents.make("second.odt", "second original");
    {
        KeptOriginals kept(documents.daemon, {});
        ASSERT_EQ(keepOpen(kept, first, writer).status, KeepStatus::kept);
        ASSERT_EQ(keepOpen(kept, second, writer).status, KeepStatus::kept);
    }
    Documents::writeFile(first, "ciphertext");
    // Another keep under way, its copy made and its line not yet written.
    const std::string underWay = storeFolder() + "/1-2-3.copy";
    Documents::writeFile(underWay, "a copy being made");
    {
        KeptOriginals restarted(documents.daemon, {});
        restarted.loadStores();
        EXPECT_TRUE(fs::exists(underWay)) << "a young copy no line names yet is left to its keep";
        ASSERT_EQ(restarted.list().size(), 2u);
        EXPECT_EQ(restarted.list()[0].writer, writer);
        // Found through the untrusted ancestor, and through the executable.
        EXPECT_EQ(restarted.changedCount({{{299, 4ull}}, {}}), 1u);
        EXPECT_EQ(restarted.changedCount({{}, platform::FileOnDevice{8, 1234}}), 1u);
        const auto results = restarted.restoreFor({{{299, 4ull}}, {}});
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].outcome, PutBackResult::Outcome::restored);
        EXPECT_EQ(results[1].outcome, PutBackResult::Outcome::unchanged) << "an unchanged document is left alone";
        EXPECT_EQ(contentsOf(first), "first original");
        EXPECT_EQ(contentsOf(second), "second original");
        ASSERT_EQ(keepOpen(restarted, first, writer).status, KeepStatus::kept);
    }
    const std::string index = storeFolder() + "/index.jsonl";
    {
        std::ofstream damage(index, std::ios::app);
        damage << "{\"kept\": {\"id\": \"../../etc\"}}\n";
    }
    const std::string damaged = contentsOf(index);
    testing::internal::CaptureStderr();
    KeptOriginals afterDamage(documents.daemon, {});
    afterDamage.loadStores();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(afterDamage.list().empty());
    EXPECT_THAT(log, testing::HasSubstr("is damaged"));
    std::string aside;
    for (const auto& entry : fs::directory_iterator(storeFolder())) {
        if (entry.path().filename().string().starts_with("index.jsonl.corrupt-")) {
            aside = entry.path();
        }
    }
    ASSERT_FALSE(aside.empty()) << log;
    EXPECT_EQ(contentsOf(aside), damaged);
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(storeFolder())) {
        copies += entry.path().extension() == ".copy";
    }
    EXPECT_EQ(copies, 2u) << "the copy the damaged index listed stays for a person to find (beside the young one)";
    ASSERT_EQ(keepOpen(afterDamage, second, writer).status, KeepStatus::kept);
    EXPECT_EQ(contentsOf(aside), damaged) << "the next keep wrote a new index, not over the damaged one";
}

// An original is kept for a set time when its writer is never proven, and dropped at once
// when it is.
TEST_F(StoreOnDisk, IsDroppedWhenItsWriterIsAllowedOrItsTimeIsUp)
{
    std::int64_t now = 1'000'000;
    KeptOriginals kept(documents.daemon, {1u << 30, std::chrono::seconds(600)}, [&] { return now; });
    // Told at once, with the store free again (the listener asks what is still kept).
    std::vector<std::size_t> toldWith;
    kept.onDropped([&] { toldWith.push_back(kept.list().size()); });
    ASSERT_EQ(keepOpen(kept, documents.make("a", "a"), {{1, 1ull}, {}, {}}).status, KeepStatus::kept);
    now += 300;
    ASSERT_EQ(keepOpen(kept, documents.make("b", "b"), {{2, 1ull}, {}, {}}).status, KeepStatus::kept);
    ASSERT_EQ(keepOpen(kept, documents.make("c", "c"), {{3, 1ull}, {}, {}}).status, KeepStatus::kept);
    EXPECT_TRUE(toldWith.empty()) << "nothing was dropped yet";
    kept.release({{{4, 1ull}}, {}});
    EXPECT_TRUE(toldWith.empty()) << "a writer with nothing kept";
    kept.release({{{3, 1ull}}, {}});
    ASSERT_EQ(kept.list().size(), 2u);
    EXPECT_EQ(toldWith, std::vector<std::size_t>{2});
    now += 301;
    EXPECT_EQ(kept.dropExpired(), 1u);
    ASSERT_EQ(kept.list().size(), 1u);
    EXPECT_EQ(kept.list()[0].name, "b");
    EXPECT_EQ(toldWith, (std::vector<std::size_t>{2, 1}));
}

// A record of the process table's, of an untrusted program (never a real process here).
ProcessPtr recordOf(std::int32_t pid, const BinaryPtr& binary, const ProcessPtr& untrustedAncestor = nullptr)
{
    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->startTime = 1000 + pid;
    process->binary = binary;
    process->untrustedAncestor = untrustedAncestor;
    return process;
}

// An answer is about the whole offender: for a family, every process that wrote for its
// untrusted ancestor, those gone by then included; for an executable, all its processes.
// "Terminate" puts their documents back, "Allow" drops what was kept; nobody else's is touched.
TEST_F(StoreOnDisk, AnAnswerPutsBackOrReleasesWhatTheOffenderChanged)
{
    auto binary = std::make_shared<Binary>();
    binary->path = "/home/user/encryptor";
    binary->fileIdentity = platform::FileIdentity{8, 99, 0, 0, 0};
    const ProcessPtr head = recordOf(700, binary);
    const ProcessPtr child = recordOf(701, binary, head);
    const ProcessPtr goneSibling = recordOf(702, binary, head);
    const ProcessPtr stranger = recordOf(900, std::make_shared<Binary>());
    KeptOriginals kept(documents.daemon, {});
    const struct {
        const char* name;
        ProcessPtr writer;
    } writes[] = {{"a.txt", child}, {"b.txt", goneSibling}, {"c.txt", stranger}};
    for (const auto& write : writes) {
        const std::string path = documents.make(write.name, std::string("original of ") + write.name);
        ASSERT_EQ(keepOpen(kept, path, keptWriterOf(*write.writer)).status, KeepStatus::kept);
        Documents::writeFile(path, "ciphertext");
    }

    Event family(documents.folder + "/a.txt", child, 4);
    family.ancestorTriggered = true;
    EXPECT_EQ(putBackLine(&kept, offenderOf(family)), "\r\n\r\nTerminate puts back 2 documents it changed.");
    Event executable(documents.folder + "/a.txt", recordOf(703, binary), 4);
    executable.executableTriggered = true;
    EXPECT_EQ(kept.changedCount(offenderOf(executable)), 2u) << "the executable's processes, whoever started them";
    Event lone(documents.folder + "/c.txt", stranger, 4);
    EXPECT_EQ(putBackLine(&kept, offenderOf(lone)), "\r\n\r\nTerminate puts back 1 document it changed.");
    EXPECT_EQ(putBackLine(nullptr, offenderOf(lone)), "") << "no line where nothing is kept";

    answerKeptOriginals(&kept, offenderOf(family), true);
    EXPECT_EQ(contentsOf(documents.folder + "/a.txt"), "original of a.txt");
    EXPECT_EQ(contentsOf(documents.folder + "/b.txt"), "original of b.txt");
    EXPECT_EQ(contentsOf(documents.folder + "/c.txt"), "ciphertext");
    ASSERT_EQ(kept.list().size(), 1u);

    answerKeptOriginals(&kept, offenderOf(lone), false);
    EXPECT_TRUE(kept.list().empty()) << "an allowed writer's originals are dropped";
    EXPECT_EQ(contentsOf(documents.folder + "/c.txt"), "ciphertext") << "and what it wrote stays";
}

// Permission threads keep at once; each writer's original of a document is kept once, and a
// copy made twice leaves nothing behind in the store.
TEST_F(StoreOnDisk, ThreadsKeepingTheSameDocumentsKeepEachOnce)
{
    KeptOriginals kept(documents.daemon, {});
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        paths.push_back(documents.make("doc" + std::to_string(i), std::string(4096, static_cast<char>('a' + i))));
    }
    std::atomic<int> keptNow{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (const std::string& path : paths) {
                keptNow += keepOpen(kept, path, {{42, 1ull}, {}, {}}).status == KeepStatus::kept;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(keptNow.load(), 20);
    EXPECT_EQ(kept.list().size(), 20u);
    const std::size_t files = std::distance(fs::directory_iterator(storeFolder()), fs::directory_iterator());
    EXPECT_EQ(files, 20u * 2 + 1) << "a copy and a link each, and the index";
}

// A copy not made by the deadline leaves the document's inode kept: a rename over it or an
// unlink is still undone, a change in place is said to be beyond repair.
TEST_F(StoreOnDisk, ACopyTooLateKeepsTheInodeAlone)
{
    const struct {
        const char* name;
        int change; // index into changes
        PutBackResult::Outcome outcome;
    } cases[] = {
        {"renamed over", 1, PutBackResult::Outcome::restored},
        {"unlinked", 2, PutBackResult::Outcome::restored},
        {"rewritten in place", 0, PutBackResult::Outcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptOriginals kept(documents.daemon, {});
        const std::string path = documents.make(std::string("late ") + c.name, "kept by its inode");
        const int fd = open(path.c_str(), O_RDONLY);
        const KeepResult result = kept.keep(fd, {{61, 1ull}, {}, {}}, std::chrono::steady_clock::now());
        close(fd);
        EXPECT_EQ(result.status, KeepStatus::timedOut);
        EXPECT_THAT(result.reason, testing::HasSubstr("only the document's inode is kept"));
        ASSERT_EQ(kept.list().size(), 1u);
        EXPECT_EQ(kept.list()[0].method, platform::CopyMethod::linkOnly);

        changes[c.change].apply(path);
        const auto results = kept.restoreFor({{{61, 1ull}}, {}});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, c.outcome) << results[0].reason;
        if (c.outcome == PutBackResult::Outcome::restored) {
            expectPutBack(path, "kept by its inode", 0640);
        } else {
            EXPECT_THAT(results[0].reason, testing::HasSubstr("changed in place"));
        }
        EXPECT_TRUE(kept.list().empty());
    }
}

// How often the text occurs in the file's written parts (its holes skipped).
std::size_t timesInFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY);
    std::size_t times = 0;
    std::string piece(1 << 20, '\0');
    off_t at = 0;
    while (fd >= 0 && (at = lseek(fd, at, SEEK_DATA)) >= 0) {
        const off_t end = lseek(fd, at, SEEK_HOLE);
        for (; at < end; at += static_cast<off_t>(piece.size() - text.size())) {
            const ssize_t got = pread(fd, piece.data(), piece.size(), at);
            if (got <= 0) {
                break;
            }
            // Each match counted once: the overlap is shorter than the text.
            const std::string_view view(piece.data(), static_cast<std::size_t>(got));
            for (auto found = view.find(text); found != std::string_view::npos; found = view.find(text, found + 1)) {
                times += found < piece.size() - text.size() || got < static_cast<ssize_t>(piece.size());
            }
        }
        at = end;
    }
    if (fd >= 0) {
        close(fd);
    }
    return times;
}

// A keep is on the disk once it returns, before the change it was kept for goes through: the
// copy's bytes and the index's line are in the filesystem's image (what a power loss leaves),
// not only in memory.
TEST_F(StoreOnDisk, AKeepReachesTheDiskBeforeItReturns)
{
    KeptOriginals kept(documents.daemon, {});
    const std::string marker = "durable-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());
    const std::string name = "letter " + marker;
    const std::string path = documents.make(name, marker + std::string(8192, '.'));
    const int document = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(fsync(document), 0); // the original itself is on the disk once
    close(document);
    ASSERT_EQ(keepOpen(kept, path, {{71, 1ull}, {}, {}}).status, KeepStatus::kept);

    EXPECT_GE(timesInFile(disk.image(), marker + "...."), 2u) << "the original and its copy";
    // At least once: the filesystem may also hold a block of the index in its journal.
    EXPECT_GE(timesInFile(disk.image(), "\"name\":\"" + name + "\""), 1u) << "the index's line";
}

// A permission thread never waits past its deadline, whoever holds the store (here the tool's
// lock on it), and leaves nothing behind.
TEST_F(StoreOnDisk, AKeepGivesUpAtItsDeadlineWhileTheStoreIsHeld)
{
    KeptOriginals kept(documents.daemon, {});
    ASSERT_EQ(keepOpen(kept, documents.make("first", "first"), {{1, 1ull}, {}, {}}).status, KeepStatus::kept);
    const int held = open(storeFolder().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string path = documents.make("second", "second");
    const int fd = open(path.c_str(), O_RDONLY);
    const auto started = std::chrono::steady_clock::now();
    const KeepResult result = kept.keep(fd, {{2, 1ull}, {}, {}}, started + std::chrono::milliseconds(200));
    const auto waited = std::chrono::steady_clock::now() - started;
    close(fd);
    close(held);
    EXPECT_EQ(result.status, KeepStatus::timedOut);
    EXPECT_THAT(result.reason, testing::HasSubstr("busy"));
    EXPECT_GE(waited, std::chrono::milliseconds(200)) << "it waited for the lock until the deadline";
    EXPECT_EQ(kept.list().size(), 1u);
    const std::size_t files = std::distance(fs::directory_iterator(storeFolder()), fs::directory_iterator());
    EXPECT_EQ(files, 3u) << "the first original's copy and link, and the index";
}

// What the daemon kept is listed, and put back by hand, by root alone.
TEST_F(StoreOnDisk, TheCommandListsWhatIsKeptAndPutsItBack)
{
    const std::string path = documents.make("report.txt", "the report");
    // The daemon's store stays open meanwhile, as it does on a running machine.
    KeptOriginals daemon(documents.daemon, {});
    ASSERT_EQ(keepOpen(daemon, path, {{555, 9ull}, {}, {}}).status, KeepStatus::kept);
    Documents::writeFile(path, "ciphertext");
    const auto run = [&](std::vector<std::string> arguments, std::optional<uid_t> asUser = std::nullopt) {
        arguments.insert(arguments.begin(), std::string(TIDEWALL_BIN_DIR) + "/tidewall");
        return runProgram({arguments, {"TIDEWALL_ROOT=" + root.path()}, asUser, {}});
    };
    const ProgramResult listed = run({"kept", "list", "--json"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    const auto list = nlohmann::json::parse(listed.standardOutput);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], path);
    EXPECT_EQ(list[0]["pid"], 555);
    const std::string id = list[0]["id"];
    EXPECT_THAT(run({"kept", "list"}).standardOutput, testing::HasSubstr(id + "  " + path));

    const ProgramResult refused = run({"kept", "restore", id}, 65534);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_THAT(refused.standardError, testing::HasSubstr("only root"));
    EXPECT_EQ(contentsOf(path), "ciphertext");

    const ProgramResult unknown = run({"kept", "restore", "123-4-5"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_THAT(unknown.standardError, testing::HasSubstr("nothing is kept under that id"));

    const ProgramResult restored = run({"kept", "restore", id});
    EXPECT_EQ(restored.exitStatus, 0) << restored.standardError;
    EXPECT_THAT(restored.standardOutput, testing::HasSubstr("put back " + path));
    EXPECT_EQ(contentsOf(path), "the report");
    EXPECT_EQ(run({"kept", "list"}).standardOutput, "no original is kept\n");
    EXPECT_EQ(run({"kept"}).exitStatus, 2);
    daemon.dropExpired();
    EXPECT_TRUE(daemon.list().empty()) << "the daemon follows what the command put back";
    EXPECT_EQ(keepOpen(daemon, path, {{555, 9ull}, {}, {}}).status, KeepStatus::kept);
}

} // namespace
