// The decisions of the encrypted-files rules, with every outside party replaced: a clock the
// test moves, a signaller that only writes down what it was asked to send (no signal reaches
// any process), and a console user who answers at once. Nothing waits on time, so the results
// do not depend on the machine's load.
#include "Daemon/DaemonServices.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/OffenderDocuments.h"
#include "Daemon/Queue.h"
#include "Platform/EventFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::AlertAnswer;
using platform::ProcessIdentity;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t init = 1;

// Log lines go to stderr, not to the machine's log; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// What the signaller was asked to send, in order.
struct Sent {
    std::int32_t pid;
    int signal;
    bool operator==(const Sent&) const = default;
};

enum class Trust { untrusted, packaged };

class Decisions : public testing::Test {
protected:
    Decisions()
    {
        std::filesystem::create_directories(layout::rootedUnder(stage.path(), layout::daemonDirectory));
        services.consoleUserName->store(std::make_shared<const std::string>("someone"));
        services.clock = [this] { return now; };
        services.signaller = [this](const ProcessIdentity& process, int signal) {
            std::lock_guard guard(lock);
            sent.push_back({process.pid, signal});
            const auto refusal = refusals.find({process.pid, signal});
            return refusal == refusals.end() ? 0 : refusal->second;
        };
        services.alerter.present = [this](const platform::DesktopAlert& alert, const std::string&) {
            std::lock_guard guard(lock);
            asked.push_back(alert);
            return answer;
        };
    }

    BinaryPtr binary(const std::string& path, Trust trust)
    {
        auto record = std::make_shared<Binary>();
        record->path = path;
        record->identifier = path;
        record->fileIdentity = platform::FileIdentity{1, ++nextInode};
        record->isApple = trust == Trust::packaged;
        return record;
    }

    ProcessPtr process(std::int32_t pid, BinaryPtr executable, const ProcessPtr& untrustedAncestor = nullptr,
                       std::vector<std::int32_t> ancestors = {init})
    {
        auto record = std::make_shared<Process>();
        record->pid = pid;
        record->startTime = 1000 + static_cast<unsigned long long>(pid);
        record->path = executable->path;
        record->binary = std::move(executable);
        record->untrustedAncestor = untrustedAncestor;
        for (const std::int32_t ancestor : ancestors) {
            record->ancestors.push_back({ancestor, 1000 + static_cast<unsigned long long>(ancestor)});
        }
        return record;
    }

    // A live event: the file held open, as the kernel's event holds it.
    EventPtr written(const ProcessPtr& writer, const std::string& name, std::size_t size = 16384)
    {
        return heldEvent(writer, files.write(name, randomBytes(size, ++seed)));
    }
    EventPtr heldEvent(const ProcessPtr& writer, const std::string& path)
    {
        auto event = std::make_shared<Event>(path, writer, 4);
        event->file = platform::EventFile(open(path.c_str(), O_RDONLY | O_CLOEXEC), budget);
        return event;
    }

    std::vector<Sent> signalsSent(int signal)
    {
        std::lock_guard guard(lock);
        std::vector<Sent> chosen;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(chosen), [&](const Sent& s) { return s.signal == signal; });
        return chosen;
    }
    std::set<std::int32_t> pidsSent(int signal)
    {
        std::set<std::int32_t> pids;
        for (const Sent& s : signalsSent(signal)) {
            pids.insert(s.pid);
        }
        return pids;
    }

    TempDirectory stage; // the daemon's files (the suspended list, the history)
    TempDirectory files; // the documents written
    DaemonServices services{stage.path()};
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 24h;
    std::mutex lock;
    std::vector<Sent> sent;
    std::map<std::pair<std::int32_t, int>, int> refusals; // (pid, signal) -> error
    std::vector<platform::DesktopAlert> asked;
    AlertAnswer answer = AlertAnswer::defaultButton;
    std::shared_ptr<platform::EventFileBudget> budget = std::make_shared<platform::EventFileBudget>(64);
    std::uint64_t seed = 0;
    std::uint64_t nextInode = 100;
};

// Who writes the two files: one process; two children of one untrusted program (its
// family); two processes of one untrusted executable.
enum class Offender { process, family, executable };

struct WindowCase {
    const char* name;
    Offender offender;
    std::chrono::milliseconds gap; // between the two files
    bool sameFile;
    bool stopped;
};

class Window : public Decisions, public testing::WithParamInterface<WindowCase> {};

TEST_P(Window, TwoDistinctFilesWithinFiveSecondsStopTheOffender)
{
    const WindowCase& c = GetParam();
    const ProcessPtr author = process(600, binary("/home/u/evil", Trust::untrusted));
    const BinaryPtr tool = binary(c.offender == Offender::executable ? "/home/u/enc" : "/usr/bin/gpg",
                                  c.offender == Offender::executable ? Trust::untrusted : Trust::packaged);
    const ProcessPtr first = c.offender == Offender::process ? author : process(601, tool, author, {600, init});
    const ProcessPtr second = c.offender == Offender::process ? author : process(602, tool, author, {600, init});
    if (c.offender == Offender::executable) {
        first->untrustedAncestor = nullptr;
        second->untrustedAncestor = nullptr;
    }
    Queue queue(services);

    const EventPtr one = written(first, "a.doc");
    queue.processEvent(one);
    now += c.gap;
    queue.processEvent(c.sameFile ? heldEvent(second, one->filePath) : written(second, "b.doc"));

    EXPECT_EQ(!signalsSent(SIGSTOP).empty(), c.stopped);
    EXPECT_EQ(asked.size(), c.stopped ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offenders, Window,
    testing::Values(WindowCase{"processAtOnce", Offender::process, 0ms, false, true},
                    WindowCase{"processAtFiveSeconds", Offender::process, 5000ms, false, true},
                    WindowCase{"processJustAfterFiveSeconds", Offender::process, 5001ms, false, false},
                    WindowCase{"processSameFileTwice", Offender::process, 0ms, true, false},
                    WindowCase{"familyAtFiveSeconds", Offender::family, 5000ms, false, true},
                    WindowCase{"familyJustAfterFiveSeconds", Offender::family, 5001ms, false, false},
                    WindowCase{"executableAtFiveSeconds", Offender::executable, 5000ms, false, true},
                    WindowCase{"executableJustAfterFiveSeconds", Offender::executable, 5001ms, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

struct AnswerCase {
    const char* name;
    AlertAnswer answer;
    int carriedOut; // the signal the answer sends to every one that was stopped
    bool approved;
};

class Answer : public Decisions, public testing::WithParamInterface<AnswerCase> {};

// Two children of one untrusted program, with a packaged shell between the second and it:
// the family is the chain up to and including the untrusted program, never init above it.
TEST_P(Answer, ReachesTheWholeFamilyStoppedAndNothingAboveIt)
{
    const AnswerCase& c = GetParam();
    answer = c.answer;
    const ProcessPtr author = process(600, binary("/home/u/evil", Trust::untrusted));
    const BinaryPtr gpg = binary("/usr/bin/gpg", Trust::packaged);
    const ProcessPtr child = process(601, gpg, author, {600, init});
    const ProcessPtr grandchild = process(603, gpg, author, {602, 600, init});
    Queue queue(services);

    queue.processEvent(written(child, "a.doc"));
    queue.processEvent(written(grandchild, "b.doc"));

    EXPECT_EQ(pidsSent(SIGSTOP), (std::set<std::int32_t>{603, 602, 600}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header, "evil's kids are \U0001F512'ing files!");
    EXPECT_EQ(asked[0].defaultButton, "Terminate");
    EXPECT_EQ(asked[0].alternateButton, "Allow");
    // Every one the stop reached gets the answer, each by its own signal: a group or a
    // parent's end would not reach a stopped process for certain.
    EXPECT_EQ(pidsSent(c.carriedOut), (std::set<std::int32_t>{603, 602, 600}));
    EXPECT_TRUE(pidsSent(c.carriedOut == SIGKILL ? SIGCONT : SIGKILL).empty());
    EXPECT_FALSE(pidsSent(SIGSTOP).contains(init) || pidsSent(c.carriedOut).contains(init));
    EXPECT_EQ(author->binary.load()->isApproved.load(), c.approved);
    EXPECT_TRUE(author->wasReported);
    EXPECT_FALSE(author->isAlertPending);
}

TEST_P(Answer, ReachesTheProcessAlone)
{
    const AnswerCase& c = GetParam();
    answer = c.answer;
    const ProcessPtr writer = process(700, binary("/home/u/evil", Trust::untrusted));
    Queue queue(services);

    queue.processEvent(written(writer, "a.doc"));
    queue.processEvent(written(writer, "b.doc"));

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header, "evil is \U0001F512'ing files!");
    EXPECT_EQ(asked[0].defaultButton, "Terminate");
    EXPECT_EQ(asked[0].alternateButton, "Allow");
    EXPECT_EQ(signalsSent(SIGSTOP), (std::vector<Sent>{{700, SIGSTOP}}));
    EXPECT_EQ(signalsSent(c.carriedOut), (std::vector<Sent>{{700, c.carriedOut}}));
    EXPECT_EQ(writer->binary.load()->isApproved.load(), c.approved);
}

INSTANTIATE_TEST_SUITE_P(Buttons, Answer,
                         testing::Values(AnswerCase{"terminate", AlertAnswer::defaultButton, SIGKILL, false},
                                         AnswerCase{"allow", AlertAnswer::alternateButton, SIGCONT, true},
                                         // A question that could not be put counts as "Terminate".
                                         AnswerCase{"notShown", AlertAnswer::notShown, SIGKILL, false}),
                         [](const auto& param) { return std::string(param.param.name); });

struct StopFailureCase {
    const char* name;
    int error;
    bool sharedExecutable; // its file is known, so its other processes count together
};

class StopFailure : public Decisions, public testing::WithParamInterface<StopFailureCase> {};

// A stop that fails is no suspension: nobody is asked about a process that still runs.
TEST_P(StopFailure, AsksNobodyAboutAProcessThatWasNotStopped)
{
    const StopFailureCase& c = GetParam();
    BinaryPtr executable = binary("/home/u/evil", Trust::untrusted);
    if (!c.sharedExecutable) {
        executable->fileIdentity.reset();
    }
    const ProcessPtr writer = process(800, executable);
    refusals[{800, SIGSTOP}] = c.error;
    Queue queue(services);

    queue.processEvent(written(writer, "a.doc"));
    queue.processEvent(written(writer, "b.doc"));

    EXPECT_EQ(signalsSent(SIGSTOP), (std::vector<Sent>{{800, SIGSTOP}}));
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(writer->isAlertPending);
    EXPECT_FALSE(writer->wasReported);
    EXPECT_EQ(writer->endedBeforeItsStop.load(), c.error == ESRCH);

    // Refused but still there, it is tried again at its next file, and asked about once stopped.
    refusals.clear();
    queue.processEvent(written(writer, "c.doc"));
    EXPECT_EQ(signalsSent(SIGSTOP).size(), c.error == ESRCH ? 1u : 2u);
    EXPECT_EQ(asked.size(), c.error == ESRCH ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Errors, StopFailure,
                         testing::Values(StopFailureCase{"notPermitted", EPERM, false},
                                         StopFailureCase{"notPermittedSharedExecutable", EPERM, true},
                                         StopFailureCase{"gone", ESRCH, false}),
                         [](const auto& param) { return std::string(param.param.name); });

struct EndedCase {
    const char* name;
    bool family;     // a packaged child of the untrusted program wrote, and both are gone
    bool documentKept; // the original of the document it rewrote was kept before its change
};

class EndedBeforeItsStop : public Decisions, public testing::WithParamInterface<EndedCase> {};

// An offender gone before it could be stopped leaves nothing to stop; while the original of a
// document it changed is kept, it is asked about all the same, and "Terminate" puts that back.
TEST_P(EndedBeforeItsStop, IsAskedAboutWhileADocumentItChangedCanBePutBack)
{
    const EndedCase& c = GetParam();
    BinaryPtr evil = binary("/home/u/evil", Trust::untrusted);
    evil->fileIdentity.reset(); // no other process of it to stop
    const ProcessPtr author = process(800, evil);
    const ProcessPtr writer = c.family ? process(801, binary("/usr/bin/gpg", Trust::packaged), author, {800, init}) : author;
    refusals[{800, SIGSTOP}] = ESRCH;
    refusals[{801, SIGSTOP}] = ESRCH;
    services.keptOriginals = std::make_shared<KeptOriginals>(layout::rootedUnder(stage.path(), layout::daemonDirectory),
                                                             KeptOriginals::Limits{});
    const std::string letter = std::string(16384, 'a') + " letter worth keeping\n";
    const std::string document = files.write("letter.doc", letter);
    if (c.documentKept) {
        const int fd = open(document.c_str(), O_RDONLY | O_CLOEXEC);
        const KeepResult result = services.keptOriginals->keep(fd, keptWriterOf(*writer), std::chrono::steady_clock::now() + 30s);
        close(fd);
        if (result.status == KeepStatus::refused) {
            GTEST_SKIP() << "no originals are kept on this filesystem: " << result.reason;
        }
        ASSERT_EQ(result.status, KeepStatus::kept) << result.reason;
    }
    files.write("letter.doc", randomBytes(16384, ++seed)); // rewritten in place
    Queue queue(services);

    queue.processEvent(heldEvent(writer, document));
    queue.processEvent(written(writer, "b.doc"));

    ASSERT_EQ(asked.size(), c.documentKept ? 1u : 0u);
    if (c.documentKept) {
        EXPECT_EQ(asked[0].header, c.family ? "evil's kids are \U0001F512'ing files!" : "evil is \U0001F512'ing files!");
        EXPECT_NE(asked[0].message.find("Terminate puts back 1 document it changed."), std::string::npos) << asked[0].message;
    }
    EXPECT_EQ(readWholeFile(document) == letter, c.documentKept) << "put back after Terminate";
}

INSTANTIATE_TEST_SUITE_P(Offenders, EndedBeforeItsStop,
                         testing::Values(EndedCase{"processWithADocumentKept", false, true},
                                         EndedCase{"familyWithADocumentKept", true, true},
                                         EndedCase{"processWithNothingKept", false, false},
                                         EndedCase{"familyWithNothingKept", true, false}),
                         [](const auto& param) { return std::string(param.param.name); });

struct SizeCase {
    const char* name;
    std::size_t held;      // the size of the file the event holds
    std::size_t named;     // the size of what its path names by the time it is judged
    bool analysed;
};

class LiveSize : public Decisions, public testing::WithParamInterface<SizeCase> {};

// The size that counts is the written file's, held since the event, not what its name leads to.
TEST_P(LiveSize, FilesFromTheFloorUpAreAnalysed)
{
    const SizeCase& c = GetParam();
    const ProcessPtr writer = process(900, binary("/home/u/evil", Trust::untrusted));
    const EventPtr event = written(writer, "a.doc", c.held);
    ASSERT_EQ(unlink(event->filePath.c_str()), 0);
    files.write("a.doc", std::string(c.named, 'x'));
    Queue queue(services);
    EXPECT_EQ(queue.shouldFullyProcess(event), c.analysed);
}

INSTANTIATE_TEST_SUITE_P(Bounds, LiveSize,
                         testing::Values(SizeCase{"belowTheFloor", 1023, 4096, false},
                                         SizeCase{"atTheFloor", 1024, 0, true},
                                         SizeCase{"wellAbove", 65536, 10, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A held file is known by its device and inode as the file system gives them, on any file
// system: without the device, equal inode numbers on two file systems would be one file.
TEST_F(Decisions, AHeldFileIsKnownByItsDeviceAndInode)
{
    ASSERT_TRUE(logsOnStderr);
    std::vector<std::string> paths = {files.write("a.doc", "x")};
    // Memory-backed, so another device than the temporary folder's on most machines.
    const std::string elsewhere = "/dev/shm/tidewall-decisions-" + std::to_string(getpid());
    if (std::filesystem::is_directory("/dev/shm")) {
        paths.push_back(elsewhere);
    }
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        struct stat info {};
        ASSERT_EQ(fstat(fd, &info), 0);
        const platform::EventFile file(fd, budget);
        EXPECT_EQ(file.identity(), (platform::FileOnDevice{static_cast<std::uint64_t>(info.st_dev),
                                                           static_cast<std::uint64_t>(info.st_ino)}))
            << path;
    }
    unlink(elsewhere.c_str());
}

} // namespace
