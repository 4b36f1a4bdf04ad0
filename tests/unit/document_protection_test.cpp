// What the document guard decides without the kernel: which system calls change a file, which
// folders hold documents, which folders a console user's are, and which writers are unproven.
#include "Daemon/Binary.h"
#include "Daemon/DocumentProtection.h"
#include "Daemon/GuardedFolders.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/UnprovenWriters.h"
#include "Platform/DocumentGuard.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/mman.h>
#include <sys/syscall.h>

using platform::ChangeKind;
using testing::ElementsAre;

namespace {

std::string call(long number, std::initializer_list<unsigned long long> arguments)
{
    std::string line = std::to_string(number);
    int given = 0;
    for (unsigned long long argument : arguments) {
        char word[32];
        std::snprintf(word, sizeof word, " 0x%llx", argument);
        line += word;
        ++given;
    }
    for (; given < 6; ++given) {
        line += " 0x0";
    }
    return line + " 0x7ffd0000 0x7f000000";
}

struct SyscallCase {
    const char* name;
    std::string line;
    bool isOpen;
    bool guardsOpens; // at the opens, where pre-content events are refused
    ChangeKind kind;
};

constexpr int theFile = 7; // the descriptor that is the event's file

} // namespace

TEST(ChangeKinds, TheSystemCallTellsAChangeFromARead)
{
    const std::vector<SyscallCase> cases = {
        {"write", call(SYS_write, {theFile, 0x1000, 10}), false, false, ChangeKind::change},
        {"pwrite", call(SYS_pwrite64, {theFile, 0x1000, 10, 4000}), false, false, ChangeKind::change},
        {"ftruncate", call(SYS_ftruncate, {theFile, 0}), false, false, ChangeKind::change},
        {"fallocate", call(SYS_fallocate, {theFile, 3, 0, 4096}), false, false, ChangeKind::change},
        {"read", call(SYS_read, {theFile, 0x1000, 10}), false, false, ChangeKind::read},
        {"preadv2", call(SYS_preadv2, {theFile, 0x1000, 1}), false, false, ChangeKind::read},
        {"shared writable mapping", call(SYS_mmap, {0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, theFile, 0}), false, false, ChangeKind::change},
        {"shared read-only mapping", call(SYS_mmap, {0, 4096, PROT_READ, MAP_SHARED, theFile, 0}), false, false, ChangeKind::read},
        {"private writable mapping", call(SYS_mmap, {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, theFile, 0}), false, false, ChangeKind::read},
        {"copy into it", call(SYS_copy_file_range, {3, 0, theFile, 0, 100, 0}), false, false, ChangeKind::change},
        {"copy out of it", call(SYS_copy_file_range, {theFile, 0, 3, 0, 100, 0}), false, false, ChangeKind::read},
        {"sendfile into it", call(SYS_sendfile, {theFile, 3, 0, 100}), false, false, ChangeKind::change},
        {"sendfile out of it", call(SYS_sendfile, {3, theFile, 0, 100}), false, false, ChangeKind::read},
        {"clone onto it", call(SYS_ioctl, {theFile, 0x40049409, 3}), false, false, ChangeKind::change},
        {"not in a call (a page fault)", "-1 0x7ffd0000 0x7f000000", false, false, ChangeKind::unknown},
        {"running", "running", false, false, ChangeKind::unknown},
        {"an unknown call", call(SYS_io_uring_enter, {4, 1, 0, 0}), false, false, ChangeKind::unknown},
        {"open that truncates", call(SYS_openat, {0xffffff9c, 0x1000, O_WRONLY | O_TRUNC}), true, false, ChangeKind::truncates},
        {"read-only open that truncates", call(SYS_openat, {0xffffff9c, 0x1000, O_RDONLY | O_TRUNC}), true, false, ChangeKind::truncates},
        {"creat", call(SYS_creat, {0x1000, 0644}), true, false, ChangeKind::truncates},
        {"open for writing, before each change", call(SYS_openat, {0xffffff9c, 0x1000, O_RDWR}), true, false, ChangeKind::read},
        {"open for writing, at the opens", call(SYS_openat, {0xffffff9c, 0x1000, O_RDWR}), true, true, ChangeKind::change},
        {"open for reading, at the opens", call(SYS_open, {0x1000, O_RDONLY}), true, true, ChangeKind::read},
        {"openat2 (flags out of reach)", call(SYS_openat2, {0xffffff9c, 0x1000, 0x2000, 24}), true, true, ChangeKind::unknown},
        {"exec", call(SYS_execve, {0x1000, 0x2000, 0x3000}), true, true, ChangeKind::read},
    };
    for (const SyscallCase& c : cases) {
        EXPECT_EQ(platform::changeKindOf(c.line, c.isOpen, c.guardsOpens, [](int fd) { return fd == theFile; }), c.kind)
            << c.name;
    }
}

TEST(DocumentFolderNames, DotFoldersCachesAndBuildTreesHoldNoDocuments)
{
    const auto holds = [](const std::string& name, std::set<std::string> entries = {}) {
        return platform::holdsDocuments(name, [&](const char* entry) { return entries.contains(entry); });
    };
    EXPECT_TRUE(holds("Invoices 2026"));
    EXPECT_TRUE(holds("build notes")); // a name is no build tree
    EXPECT_FALSE(holds(".git"));
    EXPECT_FALSE(holds(".thumbnails"));
    EXPECT_FALSE(holds("node_modules"));
    EXPECT_FALSE(holds("__pycache__"));
    EXPECT_FALSE(holds("thumbs", {"CACHEDIR.TAG"}));
    EXPECT_FALSE(holds("out", {"CMakeCache.txt"}));
}

TEST(GuardedFolders, UserDirsMoveTheFoldersWithinTheHomeOnly)
{
    const std::string home = "/home/alice";
    EXPECT_THAT(userDocumentFolders(home, ""),
                ElementsAre("/home/alice/Desktop", "/home/alice/Documents", "/home/alice/Pictures", "/home/alice/Music",
                            "/home/alice/Videos"));
    const std::string moved = "# written by the desktop\n"
                              "XDG_DESKTOP_DIR=\"$HOME/\"\n"               // turned off
                              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                              "XDG_PICTURES_DIR=\"/home/alice/Bilder/\"\n"
                              "XDG_MUSIC_DIR=\"/etc\"\n"                   // outside the home
                              "XDG_VIDEOS_DIR=\"$HOME/../bob/Videos\"\n"   // out through ..
                              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"     // not a document folder
                              "XDG_TEMPLATES_DIR=\"$HOME/Temp \\\"x\\\"\"\n";
    EXPECT_THAT(userDocumentFolders(home, moved), ElementsAre("/home/alice/Dokumente", "/home/alice/Bilder"));
    EXPECT_THAT(userDocumentFolders(home, "XDG_DOCUMENTS_DIR=$HOME/unquoted\n"),
                ElementsAre("/home/alice/Desktop", "/home/alice/Documents", "/home/alice/Pictures", "/home/alice/Music",
                            "/home/alice/Videos"));
}

TEST(GuardedFolders, TheUsersFileIsReadUnderTheRootAndTheAdministratorsFoldersAdded)
{
    TempDirectory root;
    root.write("home/alice/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_THAT(guardedFolders(root.path(), "/home/alice", {"/srv/shared/", "/home/alice/Papers"}),
                ElementsAre(root.path() + "/home/alice/Desktop", root.path() + "/home/alice/Papers",
                            root.path() + "/home/alice/Pictures", root.path() + "/home/alice/Music",
                            root.path() + "/home/alice/Videos", root.path() + "/srv/shared"));
    EXPECT_THAT(guardedFolders(root.path(), "/", {}), ElementsAre());
}

namespace {

struct WriterCase {
    const char* name;
    bool known = true;
    bool packaged = true;
    bool grayListed = false;
    bool approved = false;
    bool untrustedAncestor = false;
    bool alertPending = false;
    bool driven = false;
    bool unproven = false;
};

} // namespace

TEST(UnprovenWriters, OnlyAWriterTheTrustRulesVouchForAndNothingElseDrivesIsProven)
{
    const std::vector<WriterCase> cases = {
        {.name = "packaged", .unproven = false},
        {.name = "approved, unpackaged", .packaged = false, .approved = true, .unproven = false},
        {.name = "unpackaged", .packaged = false, .unproven = true},
        {.name = "graylisted interpreter", .grayListed = true, .unproven = true},
        {.name = "packaged under an untrusted program", .untrustedAncestor = true, .unproven = true},
        {.name = "an offender waiting for its answer", .alertPending = true, .unproven = true},
        {.name = "packaged but traced or preloaded", .driven = true, .unproven = true},
        {.name = "unknown to the table", .known = false, .unproven = true},
    };
    for (const WriterCase& c : cases) {
        auto record = std::make_shared<Process>();
        record->pid = 4242;
        record->startTime = 99;
        record->binary = std::make_shared<Binary>();
        record->binary->path = "/usr/bin/editor";
        record->binary->isApple = c.packaged;
        record->binary->isGrayListed = c.grayListed;
        record->binary->isApproved = c.approved;
        record->isAlertPending = c.alertPending;
        if (c.untrustedAncestor) {
            record->untrustedAncestor = std::make_shared<Process>();
        }
        UnprovenWriters::Clock::time_point now{};
        UnprovenWriters writers({[&](std::int32_t) { return c.known ? record : nullptr; },
                                 [&](const Process&) { return c.driven; }, [&] { return now; }, {},
                                 [&] { now += std::chrono::milliseconds(1); }});
        EXPECT_EQ(writers.isUnproven({4242, 99}), c.unproven) << c.name;
        EXPECT_TRUE(writers.isUnproven({4242, 98})) << c.name << ": another process of that pid";
    }
}

// A just-started script's fork and exec can come after its packaged child's first open: until
// the table holds the parent (as it runs now), the child's record cannot tell that an
// untrusted program started it, and is not judged.
TEST(UnprovenWriters, AWritersRecordIsJudgedOnlyOnceTheTableHoldsItsParent)
{
    const auto table = std::make_shared<ProcMonitor>();
    const auto recorded = [&](std::int32_t pid, std::int32_t parent) {
        auto record = std::make_shared<Process>();
        record->pid = pid;
        record->ppid = parent;
        record->startTime = 7;
        table->publishProcess(record);
        return record;
    };
    const ProcessPtr orphan = recorded(900011, 1);
    const ProcessPtr child = recorded(900012, 900010);
    EXPECT_EQ(DocumentProtection::recordToJudge(table, orphan->pid), orphan) << "the first process is always known";
    EXPECT_EQ(DocumentProtection::recordToJudge(table, child->pid), nullptr) << "its parent not recorded yet";
    recorded(900010, 1);
    EXPECT_EQ(DocumentProtection::recordToJudge(table, child->pid), child) << "its parent recorded";
    EXPECT_EQ(DocumentProtection::recordToJudge(table, 900013), nullptr) << "not recorded itself";
}

TEST(UnprovenWriters, AJustStartedWritersRecordIsWaitedForAWhile)
{
    auto record = std::make_shared<Process>();
    record->pid = 9;
    record->startTime = 5;
    record->binary = std::make_shared<Binary>();
    record->binary->isApple = true;
    UnprovenWriters::Clock::time_point now{};
    int asked = 0;
    const auto writersWhoseRecordComesAfter = [&](int asks) {
        asked = 0;
        return UnprovenWriters({[&, asks](std::int32_t) { return ++asked > asks ? record : nullptr; },
                                [](const Process&) { return false; }, [&] { return now; }, {},
                                [&] { now += std::chrono::milliseconds(10); }});
    };
    EXPECT_FALSE(writersWhoseRecordComesAfter(5).isUnproven({9, 5})) << "recorded within the grace";
    EXPECT_TRUE(writersWhoseRecordComesAfter(50).isUnproven({9, 5})) << "recorded too late";
}

// A writer exists when it asks, so a live source that is to tell of it holds its record
// already: that is taken at once, with no wait for the source's next batch. Only a writer the
// source holds nothing of is recorded directly, and judged by that record without a pause.
TEST(UnprovenWriters, WhatTheLiveSourceHoldsIsTakenAtOnceAndOnlyAnUntoldWriterIsRecordedDirectly)
{
    struct Case {
        const char* name;
        bool sourceHoldsIt;
        bool sourceHoldsAnUntrustedExec; // the table knows the writer by its packaged fork record
        bool unproven;
        bool madeDirectly;
    };
    const std::vector<Case> cases = {
        {"the source holds the writer's record", true, false, false, false},
        {"the source holds nothing of it", false, false, false, true},
        {"the source holds its exec of an untrusted program", false, true, true, false},
    };
    for (const Case& c : cases) {
        const auto recordRunning = [](bool trusted) {
            auto record = std::make_shared<Process>();
            record->pid = 9;
            record->startTime = 5;
            record->binary = std::make_shared<Binary>();
            record->binary->isApple = trusted;
            return record;
        };
        ProcessPtr inTable = c.sourceHoldsAnUntrustedExec ? recordRunning(true) : nullptr;
        UnprovenWriters::Clock::time_point now{};
        bool madeDirectly = false;
        int pauses = 0;
        UnprovenWriters writers({.recordOf = [&](std::int32_t) { return inTable; },
                                 .isDrivenByOthers = [](const Process&) { return false; },
                                 .now = [&] { return now; },
                                 .recordDirectly =
                                     [&](const platform::ProcessIdentity&) {
                                         madeDirectly = true;
                                         inTable = recordRunning(true);
                                     },
                                 .pause =
                                     [&] {
                                         ++pauses;
                                         now += std::chrono::milliseconds(1);
                                     },
                                 .catchUpWithLiveSource =
                                     [&] {
                                         if (c.sourceHoldsIt || c.sourceHoldsAnUntrustedExec) {
                                             inTable = recordRunning(!c.sourceHoldsAnUntrustedExec);
                                         }
                                     }});
        EXPECT_EQ(writers.isUnproven({9, 5}), c.unproven) << c.name;
        EXPECT_EQ(madeDirectly, c.madeDirectly) << c.name;
        EXPECT_EQ(pauses, 0) << c.name << ": waited for a record that was there to be had";
    }
}

TEST(UnprovenWriters, WhatDrivesATrustedWriterIsLookedAtAgainAfterAWhileAndAfterAnExec)
{
    auto record = std::make_shared<Process>();
    record->pid = 7;
    record->startTime = 1;
    record->binary = std::make_shared<Binary>();
    record->binary->isApple = true;
    UnprovenWriters::Clock::time_point now{};
    int looks = 0;
    bool driven = false;
    UnprovenWriters writers({[&](std::int32_t) { return record; },
                             [&](const Process&) {
                                 ++looks;
                                 return driven;
                             },
                             [&] { return now; }, {}, [] {}});
    EXPECT_FALSE(writers.isUnproven({7, 1}));
    driven = true; // a debugger attaches
    EXPECT_FALSE(writers.isUnproven({7, 1}));
    EXPECT_EQ(looks, 1);
    now += UnprovenWriters::drivenRecheck;
    EXPECT_TRUE(writers.isUnproven({7, 1}));
    driven = false;
    auto afterExec = std::make_shared<Process>();
    afterExec->pid = 7;
    afterExec->startTime = 1;
    afterExec->binary = record->binary.load();
    record = afterExec;
    EXPECT_FALSE(writers.isUnproven({7, 1}));
    EXPECT_EQ(looks, 3);
}
