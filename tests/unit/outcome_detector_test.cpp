// The outcome rules on a fake clock and fake process facts: which writes replace documents,
// when the windows hold their counts, who is named and who is stopped.
#include "Daemon/AuthorFinder.h"
#include "Daemon/DocumentChanges.h"
#include "Daemon/OutcomeDetector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using platform::ProcessIdentity;

namespace {

using Clock = OutcomeDetector::Clock;
const Clock::time_point t0 = Clock::time_point() + 1000h;
constexpr std::uint32_t alice = 4101, bob = 4102;

Author authorNamed(const std::string& key, std::vector<ProcessIdentity> toStop = {})
{
    Author author;
    author.name = key;
    author.key = key;
    author.toStop = std::move(toStop);
    return author;
}

Replacement replaced(int document, const std::string& author = "enc", std::vector<ProcessIdentity> toStop = {})
{
    return {"/home/alice/doc" + std::to_string(document) + ".txt",
            platform::FileOnDevice{1, static_cast<std::uint64_t>(document)}, authorNamed(author, std::move(toStop))};
}

// ---------------------------------------------------------------- windows

struct WindowCase {
    const char* name;
    std::vector<std::pair<int, Clock::duration>> replacements; // document, time after t0
    int offenceAt;                                             // index of the replacement that crosses; -1 none
    bool longWindow;
};

class Windows : public testing::TestWithParam<WindowCase> {};

TEST_P(Windows, CrossAtTheirCount)
{
    const WindowCase& c = GetParam();
    OutcomeDetector detector;
    int crossedAt = -1;
    bool crossedLong = false;
    for (std::size_t i = 0; i < c.replacements.size(); ++i) {
        const auto [document, after] = c.replacements[i];
        if (auto offence = detector.count(alice, replaced(document), t0 + after); offence && crossedAt < 0) {
            crossedAt = static_cast<int>(i);
            crossedLong = offence->longWindow;
        }
    }
    EXPECT_EQ(crossedAt, c.offenceAt);
    if (c.offenceAt >= 0) {
        EXPECT_EQ(crossedLong, c.longWindow);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcome, Windows,
    testing::Values(
        WindowCase{"twoWithinFiveSeconds", {{1, 0s}, {2, 4s}}, 1, false},
        WindowCase{"twoJustFiveSecondsApart", {{1, 0s}, {2, 5s}}, 1, false},
        WindowCase{"oneDocumentTwiceCountsOnce", {{1, 0s}, {1, 1s}, {1, 2s}}, -1, false},
        WindowCase{"fourSixSecondsApart", {{1, 0s}, {2, 6s}, {3, 12s}, {4, 18s}}, -1, false},
        WindowCase{"fiveSixSecondsApart", {{1, 0s}, {2, 6s}, {3, 12s}, {4, 18s}, {5, 24s}}, 4, true},
        WindowCase{"fiveTwoMinutesApart", {{1, 0s}, {2, 2min}, {3, 4min}, {4, 6min}, {5, 8min}}, 4, true},
        WindowCase{"fiveOverMoreThanTenMinutes", {{1, 0s}, {2, 3min}, {3, 6min}, {4, 9min}, {5, 12min}}, -1, false}),
    [](const auto& param) { return std::string(param.param.name); });

// A removed document's inode may come back as the next file's: two documents all the same.
TEST(OutcomeDetector, ADocumentIsItsNameAndFileTogether)
{
    OutcomeDetector detector;
    Replacement first = replaced(1), second = replaced(2);
    second.document = first.document;
    EXPECT_FALSE(detector.count(alice, first, t0));
    EXPECT_TRUE(detector.count(alice, second, t0 + 1s));
}

TEST(OutcomeDetector, CountsEachUserApart)
{
    OutcomeDetector detector;
    EXPECT_FALSE(detector.count(alice, replaced(1), t0));
    EXPECT_FALSE(detector.count(bob, replaced(2), t0 + 1s));
    EXPECT_TRUE(detector.count(alice, replaced(3), t0 + 2s));
}

TEST(OutcomeDetector, AnOffenceStopsEveryWriterOfItsWindowOnceAndSettlesIt)
{
    OutcomeDetector detector;
    const ProcessIdentity job{300, 30}, first{301, 31}, second{302, 32};
    EXPECT_FALSE(detector.count(alice, replaced(1, "bash", {first, job}), t0));
    const auto offence = detector.count(alice, replaced(2, "bash", {second, job}), t0 + 1s);
    ASSERT_TRUE(offence);
    EXPECT_EQ(offence->author.name, "bash");
    EXPECT_EQ(offence->toStop, (std::vector<ProcessIdentity>{first, job, second}));
    EXPECT_THAT(offence->documents, testing::ElementsAre("/home/alice/doc1.txt", "/home/alice/doc2.txt"));
    // What was reported starts no second offence; two more documents make a new one.
    EXPECT_FALSE(detector.count(alice, replaced(3, "bash"), t0 + 2s));
    EXPECT_TRUE(detector.count(alice, replaced(4, "bash"), t0 + 3s));
}

TEST(OutcomeDetector, AnAllowedAuthorNoLongerCounts)
{
    OutcomeDetector detector;
    EXPECT_FALSE(detector.count(alice, replaced(1, "sync"), t0));
    detector.allow("sync");
    EXPECT_TRUE(detector.isAllowed("sync"));
    EXPECT_FALSE(detector.count(alice, replaced(2, "sync"), t0 + 1s));
    EXPECT_FALSE(detector.count(alice, replaced(3, "sync"), t0 + 2s));
    // Its earlier replacement is gone too: one by another author is only the first.
    EXPECT_FALSE(detector.count(alice, replaced(4, "enc"), t0 + 3s));
    EXPECT_TRUE(detector.count(alice, replaced(5, "enc"), t0 + 4s));
}

// ---------------------------------------------------------------- which writes replace documents

TEST(DocumentChanges, DocumentsLieBelowTheUsersFoldersOutsideHiddenOnes)
{
    const auto folders = DocumentChanges::documentFolders("/stage", "alice", "/home/alice/");
    EXPECT_THAT(folders, testing::ElementsAre("/stage/home/alice", "/stage/media/alice", "/stage/run/media/alice",
                                              "/stage/mnt"));
    const std::map<std::string, bool> cases = {
        {"/stage/home/alice/letter.txt", true},
        {"/stage/home/alice/Documents/2026/tax.pdf", true},
        {"/stage/home/alice/Documents/.letter.txt.swp", true}, // a hidden name in a visible folder
        {"/stage/media/alice/STICK/photo.jpg", true},
        {"/stage/home/alice/.cache/browser/entry", false},
        {"/stage/home/alice/src/app/.git/objects/pack/p.pack", false},
        {"/stage/home/alicex/letter.txt", false},
        {"/stage/home/alice", false},
        {"/home/alice/letter.txt", false}, // outside the root the daemon watches
        {"/stage/etc/passwd", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(DocumentChanges::isDocumentPath(path, folders), expected) << path;
    }
}

TEST(DocumentChanges, ANewFilesNameLeadsToTheOriginalsItMayReplace)
{
    const std::map<std::string, std::vector<std::string>> cases = {
        {"letter.txt.enc", {"letter.txt", "letter"}},
        {".letter.txt.x1Yz", {"letter.txt.x1Yz", "letter.txt", "letter"}},
        {"letter.txt~", {"letter.txt", "letter"}},
        {"README", {}},
        {"archive.tar.gz", {"archive.tar", "archive"}},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(DocumentChanges::originalNamesOf(name), expected) << name;
    }
}

TEST(DocumentChanges, OnlyAFileBornWellBeforeItsWriterStartedWasThereBefore)
{
    constexpr std::int64_t second = 1'000'000'000, started = 1000 * second;
    EXPECT_TRUE(DocumentChanges::existedBeforeWriter(started - 3600 * second, started));
    EXPECT_TRUE(DocumentChanges::existedBeforeWriter(started - 6 * second, started));
    // Made by its parent a moment before it started, for it to write (tar's gzip).
    EXPECT_FALSE(DocumentChanges::existedBeforeWriter(started - second / 100, started));
    EXPECT_FALSE(DocumentChanges::existedBeforeWriter(started + second, started));
    EXPECT_FALSE(DocumentChanges::existedBeforeWriter(std::nullopt, started));
    EXPECT_FALSE(DocumentChanges::existedBeforeWriter(started - 3600 * second, std::nullopt));
}

TEST(DocumentChanges, AnOriginalIsReplacedWhenRemovedRenamedOverOrTruncated)
{
    DocumentChanges changes;
    const platform::FileOnDevice letter{1, 10}, notes{1, 11}, memo{1, 12}, sibling{1, 20};
    changes.noteOriginal({"/h/letter.txt", letter, 4096, "/h/letter.txt.enc", sibling, authorNamed("openssl"), t0});
    changes.noteOriginal({"/h/notes.txt", notes, 4096, "/h/notes.txt.enc", std::nullopt, authorNamed("openssl"), t0});
    changes.noteOriginal({"/h/memo.txt", memo, 4096, "/h/memo.txt.enc", std::nullopt, authorNamed("openssl"), t0});

    // Still there under its name: not replaced.
    EXPECT_FALSE(changes.takeIfGone("/h/letter.txt", letter, t0 + 1s));
    // Renamed over by its sibling.
    const auto renamedOver = changes.takeIfGone("/h/letter.txt", sibling, t0 + 1s);
    ASSERT_TRUE(renamedOver);
    EXPECT_EQ(renamedOver->author.name, "openssl");
    // Removed.
    EXPECT_TRUE(changes.takeIfGone("/h/notes.txt", std::nullopt, t0 + 1s));
    EXPECT_FALSE(changes.takeIfGone("/h/notes.txt", std::nullopt, t0 + 1s)) << "taken once";
    // Rewritten with most of it kept is not truncated; cut to a third it is.
    EXPECT_FALSE(changes.takeIfTruncated(memo, 3000, t0 + 1s));
    EXPECT_TRUE(changes.takeIfTruncated(memo, 1000, t0 + 1s));
    EXPECT_FALSE(changes.takeIfGone("/h/memo.txt", std::nullopt, t0 + 1s)) << "taken once";
}

TEST(DocumentChanges, ARemovalIsRememberedForAWhile)
{
    DocumentChanges changes;
    changes.noteRemoval("/h/a.txt", t0);
    EXPECT_TRUE(changes.wasRemovedSince("/h/a.txt", t0 - 1s));
    EXPECT_FALSE(changes.wasRemovedSince("/h/a.txt", t0 + 1s));
    EXPECT_FALSE(changes.wasRemovedSince("/h/b.txt", t0 - 1s));
    changes.noteRemoval("/h/c.txt", t0 + DocumentChanges::removalsKept + 1s);
    EXPECT_FALSE(changes.wasRemovedSince("/h/a.txt", t0 - 1s)) << "forgotten";
}

TEST(DocumentChanges, AnOriginalNotReplacedInTimeIsForgotten)
{
    DocumentChanges changes;
    changes.noteOriginal({"/h/a.txt", {1, 10}, 4096, "/h/a.txt.gz", std::nullopt, authorNamed("gzip"), t0});
    EXPECT_FALSE(changes.takeIfGone("/h/a.txt", std::nullopt, t0 + DocumentChanges::originalKept + 1s));
}

// ---------------------------------------------------------------- who is named and stopped

enum Trust { untrusted, packaged };

BinaryPtr binaryAt(const std::string& path, Trust trust)
{
    auto binary = std::make_shared<Binary>();
    binary->path = path;
    binary->fileIdentity = platform::FileIdentity{};
    binary->isApple = trust == packaged;
    return binary;
}

class Authors : public testing::Test {
protected:
    ProcessPtr add(std::int32_t pid, const std::string& path, Trust trust, std::vector<std::int32_t> ancestors = {})
    {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->startTime = 1000 + pid;
        process->path = path;
        process->binary = binaryAt(path, trust);
        for (const std::int32_t ancestor : ancestors) {
            process->ancestors.push_back({ancestor, ancestor == 1 ? 1 : 1000 + ancestor});
        }
        table[pid] = process;
        return process;
    }

    AuthorFinder finder()
    {
        AuthorFinder::Queries queries;
        queries.recordOf = [this](const ProcessIdentity& identity) -> ProcessPtr {
            const auto found = table.find(identity.pid);
            return found != table.end() && found->second->identity() == identity ? found->second : nullptr;
        };
        queries.tracerOf = [this](std::int32_t pid) { return std::optional(tracers[pid]); };
        queries.preloadedLibraries = [this](std::int32_t pid) { return preloads[pid]; };
        queries.executableMappings = [this](std::int32_t pid) { return mappings[pid]; };
        queries.isPackaged = [](const std::string& path, const auto&) { return path.starts_with("/usr/"); };
        queries.identify = [this](std::int32_t pid) {
            return table.contains(pid) ? table[pid]->identity() : ProcessIdentity{pid, std::nullopt};
        };
        queries.pathOf = [this](const ProcessIdentity& identity) -> std::optional<std::string> {
            const auto found = unrecorded.find(identity.pid);
            return found != unrecorded.end() && identity == id(identity.pid) ? std::optional(found->second) : std::nullopt;
        };
        queries.ownPid = 99;
        return AuthorFinder(queries);
    }

    static ProcessIdentity id(std::int32_t pid) { return {pid, 1000 + pid}; }

    std::map<std::int32_t, ProcessPtr> table;
    std::map<std::int32_t, std::int32_t> tracers;
    std::map<std::int32_t, std::vector<std::string>> preloads;
    std::map<std::int32_t, std::vector<platform::ExecutableMapping>> mappings;
    std::map<std::int32_t, std::string> unrecorded; // running, with no record in the table yet
};

// One run a file: the shell looping over them is held with it.
TEST_F(Authors, AnUntrustedWriterIsItsOwnAuthorAndApprovable)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(400, "/usr/bin/bash", packaged, {1});
    const ProcessPtr writer = add(500, "/home/alice/enc", untrusted, {400, 1});
    const Author author = finder().authorOf(writer);
    EXPECT_EQ(author.name, "enc");
    EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(400)}));
    EXPECT_EQ(author.approvable, writer->binary.load());
}

TEST_F(Authors, APackagedToolOfAnUntrustedProgramIsChargedToItsFamily)
{
    const ProcessPtr dropper = add(400, "/tmp/dropper", untrusted, {300, 1});
    add(450, "/usr/bin/bash", packaged, {400, 300, 1});
    const ProcessPtr writer = add(500, "/usr/bin/openssl", packaged, {450, 400, 300, 1});
    writer->untrustedAncestor = dropper;
    const Author author = finder().authorOf(writer);
    EXPECT_EQ(author.name, "dropper");
    EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(450), id(400)}));
    EXPECT_EQ(author.approvable, dropper->binary.load());
}

struct JobCase {
    const char* name;
    const char* runner; // the packaged program above the job
    bool runnerIsPackaged;
};

class JobRunners : public Authors, public testing::WithParamInterface<JobCase> {};

// A trusted writer under a job: the job and everything between are stopped, the job runner never.
TEST_P(JobRunners, TheJobIsTheAuthorAndItsRunnerIsNeverStopped)
{
    const JobCase& c = GetParam();
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(200, c.runner, c.runnerIsPackaged ? packaged : untrusted, {1});
    add(300, "/usr/bin/bash", packaged, {200, 1});
    add(400, "/usr/bin/bash", packaged, {300, 200, 1});
    const ProcessPtr writer = add(500, "/usr/bin/openssl", packaged, {400, 300, 200, 1});
    AuthorFinder authors = finder();
    const Author author = authors.authorOf(writer);
    if (c.runnerIsPackaged) {
        EXPECT_TRUE(authors.isJobRunner(id(200)));
        EXPECT_EQ(author.name, "bash");
        EXPECT_EQ(author.process, id(300));
        EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(400), id(300)}));
        EXPECT_EQ(author.approvable, nullptr) << "a shell is never approved";
    } else {
        // A copy named like a job runner is none: the chain goes on up to the first process.
        EXPECT_FALSE(authors.isJobRunner(id(200)));
        EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(400), id(300), id(200)}));
        EXPECT_EQ(author.approvable, table[200]->binary.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Outcome, JobRunners,
                         testing::Values(JobCase{"cron", "/usr/sbin/cron", true},
                                         JobCase{"at", "/usr/sbin/atd", true},
                                         JobCase{"userServiceManager", "/usr/lib/systemd/systemd", true},
                                         JobCase{"terminal", "/usr/bin/xterm", true},
                                         JobCase{"fakeCron", "/home/alice/cron", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A job whose record the table does not hold yet (its notices come late on a busy machine) is
// named by the program the system says it runs, or by its pid once it is gone; never approved.
TEST_F(Authors, AJobTheTableHasNoRecordOfIsNamedByTheProgramItRuns)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(200, "/usr/sbin/cron", packaged, {1});
    const ProcessPtr writer = add(500, "/usr/bin/openssl", packaged, {300, 200, 1});
    for (const bool running : {true, false}) {
        if (running) {
            unrecorded[300] = "/usr/bin/dash";
        } else {
            unrecorded.clear();
        }
        const Author author = finder().authorOf(writer);
        EXPECT_EQ(author.process, id(300)) << running;
        EXPECT_EQ(author.name, running ? "dash" : "process 300");
        EXPECT_EQ(author.path, running ? "/usr/bin/dash" : "");
        EXPECT_EQ(author.approvable, nullptr) << running;
    }
}

TEST_F(Authors, AShellOfTheFirstProcessIsItsOwnJob)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(300, "/usr/bin/bash", packaged, {1});
    const ProcessPtr writer = add(500, "/usr/bin/openssl", packaged, {300, 1});
    const Author author = finder().authorOf(writer);
    EXPECT_EQ(author.process, id(300));
    EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(300)}));
}

TEST_F(Authors, ATracerIsTheAuthorOfWhatItMakesATrustedProcessWrite)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    const ProcessPtr tracer = add(450, "/home/alice/inject", untrusted, {300, 1});
    add(300, "/usr/bin/bash", packaged, {1});
    const ProcessPtr writer = add(500, "/usr/bin/sleep", packaged, {300, 1});
    tracers[500] = 450;
    const Author author = finder().authorOf(writer);
    EXPECT_EQ(author.name, "inject");
    EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500), id(450)}));
    EXPECT_EQ(author.approvable, tracer->binary.load());
}

TEST_F(Authors, AForeignLibraryIsTheAuthorAndNeverApproved)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(300, "/usr/bin/bash", packaged, {1});
    const ProcessPtr preloaded = add(500, "/usr/bin/sleep", packaged, {300, 1});
    const ProcessPtr mapped = add(501, "/usr/bin/sleep", packaged, {300, 1});
    const ProcessPtr clean = add(502, "/usr/bin/sleep", packaged, {300, 1});
    preloads[500] = {"/usr/lib/x86_64-linux-gnu/libpackaged.so", "/home/alice/x.so"};
    mappings[501] = {{"/usr/bin/sleep", {1, 1}, false}, {"/memfd:payload", {0, 7}, true}};
    mappings[502] = {{"/usr/bin/sleep", {1, 1}, false}, {"/usr/lib/x86_64-linux-gnu/libc.so.6", {1, 2}, false}};
    AuthorFinder authors = finder();

    const Author byPreload = authors.authorOf(preloaded);
    EXPECT_EQ(byPreload.name, "x.so");
    EXPECT_EQ(byPreload.toStop, (std::vector<ProcessIdentity>{id(500), id(300)}));
    EXPECT_EQ(byPreload.approvable, nullptr);
    EXPECT_EQ(authors.authorOf(mapped).name, "memfd:payload");
    EXPECT_EQ(authors.authorOf(clean).name, "bash") << "packaged libraries name no author";
}

TEST_F(Authors, TheDaemonAndTheFirstProcessAreNeverStopped)
{
    add(1, "/usr/lib/systemd/systemd", packaged);
    add(99, "/Library/Brightmoor/Tidewall/Tidewall", untrusted, {1});
    const ProcessPtr writer = add(500, "/usr/bin/openssl", packaged, {99, 1});
    const Author author = finder().authorOf(writer);
    EXPECT_EQ(author.toStop, (std::vector<ProcessIdentity>{id(500)}));
}

} // namespace
