// The watch of the user's documents on real files in a staged home, with a signaller that only
// records: which writes replace documents, and what is stopped and killed for them. No alert
// can be shown here, which counts as "Terminate".
#include "Daemon/OutcomeWatch.h"
#include "Daemon/AlertLine.h"
#include "Daemon/ProcMonitor.h"
#include "Platform/FileReading.h"
#include "Platform/ProcessQueries.h"
#include "Platform/UserSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::ProcessIdentity;

struct Sent {
    ProcessIdentity process;
    int signal;
    bool operator==(const Sent&) const = default;
};

class OutcomeWatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        user = platform::lookUpUser(platform::runsAsRoot() ? "root" : "nobody");
        ASSERT_TRUE(user);
        services = DaemonServices(stage.path());
        services.consoleUserName->store(std::make_shared<const std::string>(user->name));
        services.processMonitor = std::make_shared<ProcMonitor>();
        services.signaller = [this](const ProcessIdentity& process, int signal) {
            {
                std::lock_guard guard(sentLock);
                sent.push_back({process, signal});
            }
            if (onSignal) {
                onSignal({process, signal});
            }
            return 0;
        };
        AuthorFinder::Queries queries;
        queries.tracerOf = [](std::int32_t) { return std::optional<std::int32_t>(0); };
        queries.preloadedLibraries = [](std::int32_t) { return std::vector<std::string>{}; };
        queries.executableMappings = [](std::int32_t) { return std::vector<platform::ExecutableMapping>{}; };
        queries.isPackaged = [](const std::string&, const auto&) { return true; };
        queries.identify = [](std::int32_t pid) { return ProcessIdentity{pid, 1}; };
        watch = std::make_unique<OutcomeWatch>(services, queries);
        documents = stage.path() + user->home + "/Documents";
        fs::create_directories(documents);
    }

    // A packaged tool run by a shell of the first process (never a real process: nothing is
    // signalled for real). bornBefore: it started long after the files were made.
    ProcessPtr writer(std::int32_t pid, bool startedAfterTheFiles)
    {
        auto binary = std::make_shared<Binary>();
        binary->path = "/usr/bin/openssl";
        binary->isApple = true;
        binary->fileIdentity = platform::FileIdentity{};
        auto process = std::make_shared<Process>();
        process->pid = pid;
        const unsigned long long now = platform::getProcessStartTime(platform::ownProcessId()).value_or(0);
        process->startTime = startedAfterTheFiles ? now + 100000 : now;
        process->binary = binary;
        process->ancestors = {{pid - 1, 5}, {1, 1}};
        return process;
    }

    void write(const std::string& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

    // The file's close-after-write event, judged as the queue hands it over.
    void written(const std::string& path, const ProcessPtr& by, std::uint16_t type = 4)
    {
        auto event = std::make_shared<Event>(path, by, type);
        event->file = platform::EventFile(platform::openForReading(path), budget);
        ASSERT_TRUE(watch->concerns(*event));
        watch->examine(event);
    }

    std::vector<Sent> signals()
    {
        std::lock_guard guard(sentLock);
        return sent;
    }

    static std::string letter() { return std::string(16 * 1024, 'a') + "a letter worth keeping\n"; }
    static std::string ciphertext(std::uint64_t seed) { return randomBytes(16 * 1024, seed); }

    TempDirectory stage;
    std::optional<platform::UserIdentity> user;
    // Before the watch, whose workers may still signal as it ends.
    std::mutex sentLock;
    std::vector<Sent> sent;
    std::function<void(const Sent&)> onSignal; // called as each signal is sent, set before any is
    DaemonServices services;
    std::string documents;
    std::shared_ptr<platform::EventFileBudget> budget = std::make_shared<platform::EventFileBudget>(64);
    std::unique_ptr<OutcomeWatch> watch;
};

TEST_F(OutcomeWatchTest, TwoDocumentsRewrittenUnreadableStopTheWriterAndItsJobThenKillThem)
{
    const ProcessPtr tool = writer(500, true);
    for (int i = 0; i < 2; ++i) {
        write(documents + "/doc" + std::to_string(i) + ".txt", ciphertext(i + 1));
        written(documents + "/doc" + std::to_string(i) + ".txt", tool);
    }
    const ProcessIdentity job{499, 5};
    ASSERT_TRUE(eventually([&] { return signals().size() >= 4; }, std::chrono::seconds(10)));
    EXPECT_THAT(signals(), testing::ElementsAre(Sent{tool->identity(), SIGSTOP}, Sent{job, SIGSTOP},
                                                Sent{tool->identity(), SIGKILL}, Sent{job, SIGKILL}));
}

// A writer nothing vouches for is held at the first write to its second document rewritten in
// place, before any test: the test that finds that document readable resumes it at once, and
// one that never comes (the document removed meanwhile) does not hold it for good.
TEST_F(OutcomeWatchTest, AnUntrustedWriterHeldAtItsSecondRewriteIsResumedByItsTestOrAfterAWhile)
{
    const auto untrusted = [&](std::int32_t pid) {
        const ProcessPtr process = writer(pid, true);
        auto binary = std::make_shared<Binary>();
        binary->path = "/home/someone/bin/tool";
        process->binary = binary;
        services.processMonitor->publishProcess(process);
        return process;
    };
    const ProcessPtr tested = untrusted(600);
    const ProcessPtr untested = untrusted(700);
    const auto firstWrites = [&](const ProcessPtr& by, const std::string& name) {
        for (int i = 0; i < 2; ++i) {
            const std::string path = documents + "/" + name + std::to_string(i) + ".txt";
            write(path, letter());
            const platform::EventFile file(platform::openForReading(path), budget);
            watch->holdEarly(by->identity(), by.get(), path, file, platform::FileEventKind::contentModified);
        }
    };
    const auto signalsTo = [&](const ProcessPtr& process) {
        std::vector<int> to;
        for (const Sent& one : signals()) {
            if (one.process == process->identity()) {
                to.push_back(one.signal);
            }
        }
        return to;
    };

    firstWrites(tested, "tested");
    EXPECT_EQ(signalsTo(tested), std::vector<int>{SIGSTOP}) << "held before any test";
    written(documents + "/tested1.txt", tested);
    EXPECT_EQ(signalsTo(tested), (std::vector<int>{SIGSTOP, SIGCONT})) << "resumed by its readable test";

    // One whose record the table does not hold (not known yet, or dropped since) as well.
    const ProcessPtr unrecorded = writer(800, true);
    unrecorded->binary = nullptr;
    const auto heldAt = std::chrono::steady_clock::now();
    firstWrites(untested, "untested");
    firstWrites(unrecorded, "unrecorded");
    for (const ProcessPtr& held : {untested, unrecorded}) {
        EXPECT_EQ(signalsTo(held), std::vector<int>{SIGSTOP}) << held->pid;
    }
    for (const ProcessPtr& held : {untested, unrecorded}) {
        EXPECT_TRUE(eventually([&] { return signalsTo(held).size() == 2; }, std::chrono::seconds(20))) << held->pid;
        EXPECT_EQ(signalsTo(held), (std::vector<int>{SIGSTOP, SIGCONT})) << held->pid;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - heldAt, std::chrono::seconds(4)) << "not resumed before its wait";
}

// However its hold ends, a writer held early is not left stopped with nobody to ask about it:
// a rule that marked it for its answer but could not stop it drops the mark, and the hold
// then resumes it; a flood of other writers does not make the hold forget it.
TEST_F(OutcomeWatchTest, AWriterHeldEarlyIsResumedOnceNoRuleHoldsItForAnAnswer)
{
    const ProcessPtr process = writer(600, true);
    process->binary = std::make_shared<Binary>();
    process->binary->path = "/home/someone/bin/tool";
    services.processMonitor->publishProcess(process);
    const std::string flooded = documents + "/flooded.txt";
    write(flooded, letter());
    const platform::EventFile floodedFile(platform::openForReading(flooded), budget);
    for (int i = 0; i < 2; ++i) {
        const std::string path = documents + "/doc" + std::to_string(i) + ".txt";
        write(path, letter());
        watch->holdEarly(process->identity(), process.get(), path,
                         platform::EventFile(platform::openForReading(path), budget), platform::FileEventKind::contentModified);
    }
    // Each writes a document once: as many writers as the hold keeps, and more.
    for (std::int32_t other = 10000; other < 10000 + 5000; ++other) {
        watch->holdEarly({other, process->startTime}, nullptr, flooded, floodedFile, platform::FileEventKind::contentModified);
    }
    process->isAlertPending = true; // a rule's mark, before its stop
    written(documents + "/doc1.txt", process); // readable: the hold would end
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(signals(), (std::vector<Sent>{{process->identity(), SIGSTOP}})) << "held while the rule has it";

    process->isAlertPending = false; // that rule's stop failed: the writer is this hold's again
    EXPECT_TRUE(eventually([&] { return signals().size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(signals(), (std::vector<Sent>{{process->identity(), SIGSTOP}, {process->identity(), SIGCONT}}));
}

// Whatever stops it, a process is in the file of suspended processes before its stop, so a
// daemon that ends at that moment leaves it to the next one's question, not stopped for good.
TEST_F(OutcomeWatchTest, EveryProcessStoppedIsListedBeforeItsStop)
{
    std::vector<ProcessIdentity> unlisted;
    onSignal = [&](const Sent& one) {
        if (one.signal != SIGSTOP) {
            return;
        }
        const auto listed = services.alertLine->listed();
        if (std::none_of(listed.begin(), listed.end(), [&](const auto& offender) { return offender.process == one.process; })) {
            std::lock_guard guard(sentLock);
            unlisted.push_back(one.process);
        }
    };
    const ProcessPtr tool = writer(500, true);
    for (int i = 0; i < 2; ++i) {
        write(documents + "/doc" + std::to_string(i) + ".txt", ciphertext(i + 1));
        written(documents + "/doc" + std::to_string(i) + ".txt", tool);
    }
    ASSERT_TRUE(eventually([&] { return signals().size() >= 4; }, std::chrono::seconds(10)));

    const ProcessPtr held = writer(600, true);
    held->binary = std::make_shared<Binary>();
    held->binary->path = "/home/someone/bin/tool";
    services.processMonitor->publishProcess(held);
    for (int i = 0; i < 2; ++i) {
        const std::string path = documents + "/held" + std::to_string(i) + ".txt";
        write(path, letter());
        watch->holdEarly(held->identity(), held.get(), path, platform::EventFile(platform::openForReading(path), budget),
                         platform::FileEventKind::contentModified);
    }
    ASSERT_EQ(signals().back(), (Sent{held->identity(), SIGSTOP}));
    std::lock_guard guard(sentLock);
    EXPECT_THAT(unlisted, testing::IsEmpty());
}

// A rule that stops the writer for its answer while its early hold ends marks it first: the
// hold's look after its resume sees the mark and stops it again, so it is not left running
// while the user is asked.
TEST_F(OutcomeWatchTest, AnEarlyHoldEndingAsARuleStopsTheWriterLeavesItStopped)
{
    const ProcessPtr process = writer(600, true);
    process->binary = std::make_shared<Binary>();
    process->binary->path = "/home/someone/bin/tool";
    services.processMonitor->publishProcess(process);
    onSignal = [&](const Sent& one) {
        if (one.signal == SIGCONT) {
            process->isAlertPending = true; // the rule's mark, come as the hold ends
        }
    };
    for (int i = 0; i < 2; ++i) {
        const std::string path = documents + "/doc" + std::to_string(i) + ".txt";
        write(path, letter());
        watch->holdEarly(process->identity(), process.get(), path,
                         platform::EventFile(platform::openForReading(path), budget), platform::FileEventKind::contentModified);
    }
    written(documents + "/doc1.txt", process); // readable: the hold ends
    EXPECT_THAT(signals(), testing::ElementsAre(Sent{process->identity(), SIGSTOP}, Sent{process->identity(), SIGCONT},
                                                Sent{process->identity(), SIGSTOP}));
}

struct QuietCase {
    const char* name;
    bool startedAfterTheFiles;
    bool unreadable;
};

class QuietWrites : public OutcomeWatchTest, public testing::WithParamInterface<QuietCase> {};

// New files, however random, and readable rewrites stop nothing.
TEST_P(QuietWrites, StopNothing)
{
    const QuietCase& c = GetParam();
    const ProcessPtr tool = writer(600, c.startedAfterTheFiles);
    for (int i = 0; i < 5; ++i) {
        const std::string path = documents + "/file" + std::to_string(i) + ".bin";
        write(path, c.unreadable ? ciphertext(i + 10) : letter());
        written(path, tool);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(signals().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcome, QuietWrites,
                         testing::Values(QuietCase{"newUnreadableFiles", false, true},
                                         QuietCase{"documentsRewrittenReadable", true, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(OutcomeWatchTest, OriginalsRemovedAfterTheirUnreadableSiblingsAppearedAreReplaced)
{
    const ProcessPtr tool = writer(700, false);
    for (int i = 0; i < 2; ++i) {
        const std::string original = documents + "/letter" + std::to_string(i) + ".txt";
        write(original, letter());
        write(original + ".enc", ciphertext(i + 20));
        written(original + ".enc", tool);
        EXPECT_TRUE(signals().empty()) << "the original is still there";
        fs::remove(original);
        watch->noteRemoved(original);
    }
    ASSERT_TRUE(eventually([&] { return !signals().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(signals().front(), (Sent{tool->identity(), SIGSTOP}));
}

TEST_F(OutcomeWatchTest, ACompressedCopyBesideAnOriginalThatStaysIsNoReplacement)
{
    const ProcessPtr tool = writer(800, false);
    for (int i = 0; i < 3; ++i) {
        const std::string original = documents + "/notes" + std::to_string(i) + ".txt";
        write(original, letter());
        write(original + ".gz", ciphertext(i + 30));
        written(original + ".gz", tool);
        watch->noteRemoved(documents + "/unrelated" + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(signals().empty());
}

} // namespace
