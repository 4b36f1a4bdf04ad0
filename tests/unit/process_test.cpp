#include "Daemon/Event.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Process.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using platform::ProcessIdentity;
using platform::enumerateProcesses;
using platform::getDescriptorPath;
using platform::getParentID;
using platform::getProcessArguments;
using platform::getProcessPath;
using platform::getProcessStartTime;
using platform::identifyProcess;
using platform::ownProcessId;
using platform::parseProcessStat;
using platform::processExists;
using platform::ProcessStatus;
using platform::splitCommandLine;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for a file that a child writes, and returns its first line as a pid.
pid_t readPidFile(const std::string& path)
{
    // Stays -1 when no complete line appears in time, which is why callers assert a pid above 0
    // before they use it.
    pid_t pid = -1;
    eventually(
        [&] {
            // Opened afresh on each try, as the file may not exist yet or may have grown since the
            // last look.
            std::ifstream in(path);
            std::string line;
            // getline reaches the end of the file when the newline is still missing. A
            // half-written "123" of "12345" is therefore refused and read again, not taken for a
            // pid.
            if (std::getline(in, line) && !in.eof()) {
                pid = std::stoi(line);
                return true;
            }
            return false;
        },
        10s);
    return pid;
}

TEST(ProcessQueries, RealChainOfShellsEndsInInit)
{
    TempDirectory dir;
    const std::string inner = dir.path() + "/inner", sleeper = dir.path() + "/sleeper";
    // The trailing commands keep each shell from replacing itself with its last command.
    // In a group of its own, so the whole chain can be ended at once.
    ChildProcess outer(ProgramRun{
        .arguments = {"/bin/sh", "-c",
                      "/bin/sh -c 'echo $$ > " + inner + "; sleep 30 & echo $! > " + sleeper + "; wait'; true"},
        .beforeExec = [] { setpgid(0, 0); }});
    const pid_t innerPid = readPidFile(inner);
    const pid_t sleeperPid = readPidFile(sleeper);
    ASSERT_GT(innerPid, 0);
    ASSERT_GT(sleeperPid, 0);

    // $! is known as soon as the shell has forked; the exec follows a moment later.
    const std::optional<std::string> sleepPath(fs::canonical("/bin/sleep").string());
    eventually([&] { return getProcessPath(sleeperPid) == sleepPath; }, 10s);
    EXPECT_EQ(getProcessPath(sleeperPid), sleepPath);
    EXPECT_EQ(getParentID(sleeperPid), innerPid);

    const ProcMonitor emptyTable;
    Process process;
    process.pid = sleeperPid;
    process.enumerateAncestors(emptyTable.tableLookup());
    ASSERT_GE(process.ancestors.size(), 4u);
    // Each ancestor is kept with its start time, which names it among processes of its pid.
    EXPECT_EQ(process.ancestors[0], identifyProcess(innerPid));
    EXPECT_EQ(process.ancestors[1], identifyProcess(outer.pid()));
    EXPECT_EQ(process.ancestors[2], identifyProcess(outer.keeperPid()));
    EXPECT_EQ(process.ancestors.back(), identifyProcess(1));
    EXPECT_TRUE(std::none_of(process.ancestors.begin(), process.ancestors.end(),
                             [](const ProcessIdentity& ancestor) { return ancestor.pid == getpid(); }))
        << "the test is no ancestor of what it starts";
    EXPECT_TRUE(std::none_of(process.ancestors.begin(), process.ancestors.end(),
                             [](const ProcessIdentity& ancestor) { return ancestor.pid == 0 || !ancestor.startTime; }));

    // A known ppid starts the chain and is not repeated.
    Process known;
    known.pid = sleeperPid;
    known.ppid = innerPid;
    known.enumerateAncestors(emptyTable.tableLookup());
    EXPECT_EQ(known.ancestors, process.ancestors);
    kill(-outer.pid(), SIGKILL);
}

TEST(ProcessQueries, GoneAndZombieProcesses)
{
    const pid_t gonePid = pidOfEndedProcess();
    EXPECT_EQ(getProcessPath(gonePid), std::nullopt);
    EXPECT_EQ(getParentID(gonePid), -1);
    EXPECT_TRUE(getProcessArguments(gonePid).empty());
    EXPECT_FALSE(processExists(gonePid));
    const ProcMonitor emptyTable;
    Process gone;
    gone.pid = gonePid;
    gone.enumerateAncestors(emptyTable.tableLookup());
    EXPECT_TRUE(gone.ancestors.empty());

    // A zombie still has a parent but no executable and no command line left.
    ChildProcess zombie(ProgramRun{.arguments = {"/bin/true"}});
    ASSERT_TRUE(waitForProcessState(zombie.pid(), 'Z'));
    EXPECT_EQ(getProcessPath(zombie.pid()), std::nullopt);
    EXPECT_EQ(getParentID(zombie.pid()), zombie.keeperPid());
    EXPECT_TRUE(getProcessArguments(zombie.pid()).empty());
    // Until it is reaped, its pid is taken: the process table keeps its record.
    EXPECT_TRUE(processExists(zombie.pid()));

    for (const std::int32_t invalid : {0, -1, -42}) {
        EXPECT_EQ(getProcessPath(invalid), std::nullopt) << invalid;
        EXPECT_EQ(getParentID(invalid), -1) << invalid;
        EXPECT_TRUE(getProcessArguments(invalid).empty()) << invalid;
        EXPECT_FALSE(processExists(invalid)) << invalid; // a process group, or every process
    }
    EXPECT_EQ(getParentID(1), 0);
    EXPECT_TRUE(processExists(1));
    EXPECT_TRUE(processExists(ownProcessId()));
}

// A program started by a test is not the test's child, yet it never outlives the test.
TEST(ProcessQueries, AProgramStartedByATestEndsWithTheTest)
{
    TempDirectory dir;
    const std::string pidFile = dir.path() + "/pid";
    // The forked copy plays the test that dies, while this process survives to see what becomes of
    // the sleeper. The file in the shared directory carries the pid across.
    const ProgramResult test = runForked([&] {
        ChildProcess sleeper(ProgramRun{.arguments = {"/bin/sleep", "30"}});
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before _exit, which flushes no streams. The newline is what readPidFile takes as the
        // sign of a complete pid.
        std::ofstream(pidFile) << sleeper.pid() << "\n";
        _exit(0); // as a test that crashes: no destructor runs
        // Not reached; it gives the lambda its int result type.
        return 0;
    });
    ASSERT_EQ(test.exitStatus, 0);
    const pid_t sleeperPid = readPidFile(pidFile);
    ASSERT_GT(sleeperPid, 0);
    // The sleep would run for 30 seconds by itself, so its disappearance within 10 shows that it
    // was ended and did not simply finish.
    EXPECT_TRUE(eventually([&] { return processState(sleeperPid) == 0; }, 10s)) << "state " << processState(sleeperPid);
}

TEST(ProcessQueries, KnownParentZeroIsTheWholeChain)
{
    Process process;
    process.pid = 999999999; // no such process: the walk from 0 finds nothing more
    process.ppid = 0;
    process.enumerateAncestors(ProcMonitor().tableLookup());
    EXPECT_EQ(process.ancestors, (std::vector<ProcessIdentity>{{0, std::nullopt}}));
}

// What the table holds for a process's parent (or for the process itself) when its chain is
// made, and what the chain above the parent is then.
enum class Earlier { none, parentsRecord, earlierHolderOfParentsPid, ownEarlierRecord, ownRecordUnderAnotherParent };

// One state of the table and where the chain must then come from. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits or underscores.
struct RecordedChainCase {
    const char* name;
    Earlier earlier;
    bool chainFromTheRecord; // else the chain found by walking /proc
};

class AncestorsFromTheTable : public testing::TestWithParam<RecordedChainCase> {};

TEST_P(AncestorsFromTheTable, TakesTheChainOfTheSameProcessOnlyAndWalksOtherwise)
{
    const RecordedChainCase& c = GetParam();
    ChildProcess child(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    const pid_t parentPid = child.keeperPid();
    const ProcessIdentity parent = identifyProcess(parentPid);
    ASSERT_TRUE(parent.startTime);
    Process walked;
    walked.pid = child.pid();
    walked.ppid = parentPid;
    walked.enumerateAncestors(ProcMonitor().tableLookup());
    ASSERT_GE(walked.ancestors.size(), 2u);
    ASSERT_EQ(walked.ancestors.front(), parent);
    ASSERT_EQ(walked.ancestors.back(), identifyProcess(1));

    // A chain no walk would find, to tell where the answer came from.
    const std::vector<ProcessIdentity> recordedChain{{700002, 1000}, {700003, 1001}};
    ProcMonitor monitor;
    auto record = std::make_shared<Process>();
    switch (c.earlier) {
    case Earlier::none:
        break;
    case Earlier::parentsRecord:
    case Earlier::earlierHolderOfParentsPid:
        record->pid = parentPid;
        record->startTime = *parent.startTime + (c.earlier == Earlier::earlierHolderOfParentsPid ? 1 : 0);
        record->ancestors = recordedChain;
        monitor.publishProcess(record);
        break;
    case Earlier::ownEarlierRecord:
    case Earlier::ownRecordUnderAnotherParent:
        record->origin = Process::Origin::fork;
        record->pid = child.pid();
        record->startTime = getProcessStartTime(child.pid());
        record->ppid = c.earlier == Earlier::ownEarlierRecord ? parentPid : 700002;
        record->ancestors = {parent};
        record->ancestors.insert(record->ancestors.end(), recordedChain.begin(), recordedChain.end());
        monitor.publishProcess(record);
        break;
    }
    Process process;
    process.pid = child.pid();
    process.startTime = getProcessStartTime(child.pid());
    process.ppid = parentPid;
    process.enumerateAncestors(monitor.tableLookup());
    if (c.chainFromTheRecord) {
        std::vector<ProcessIdentity> expected{parent};
        expected.insert(expected.end(), recordedChain.begin(), recordedChain.end());
        EXPECT_EQ(process.ancestors, expected);
    } else {
        EXPECT_EQ(process.ancestors, walked.ancestors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, AncestorsFromTheTable,
    testing::Values(RecordedChainCase{"parentUnknownToTheTable", Earlier::none, false},
                    RecordedChainCase{"parentsOwnRecord", Earlier::parentsRecord, true},
                    RecordedChainCase{"recordOfAnEarlierHolderOfTheParentsPid", Earlier::earlierHolderOfParentsPid, false},
                    RecordedChainCase{"ownForkRecordUnderTheSameParent", Earlier::ownEarlierRecord, true},
                    // Handed on to another parent since (init, a subreaper): still of its family.
                    RecordedChainCase{"ownRecordUnderAnotherParent", Earlier::ownRecordUnderAnotherParent, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A file name for the copied program, not a label for the test. It may hold blanks and
// parentheses, which test names may not.
struct ExecutableName {
    const char* name;
    bool deleteWhileRunning;
};

class ExecutablePath : public testing::TestWithParam<ExecutableName> {};

// A running program keeps the path it was started from: the kernel's " (deleted)" mark goes,
// a name that really ends in " (deleted)" stays, and parentheses and blanks in the command
// name do not confuse the parent's field.
TEST_P(ExecutablePath, ReportsTheStartedPathAndTheParent)
{
    const ExecutableName& c = GetParam();
    TempDirectory dir;
    // Running a copy allows the file to be named freely and deleted without touching the system's
    // sleep.
    const std::string copy = copyOfProgram(dir, "/bin/sleep", c.name);
    ChildProcess child(ProgramRun{.arguments = {copy, "30"}});
    // Asleep means the exec of the copy has happened.
    ASSERT_TRUE(waitForProcessState(child.pid(), 'S'));
    // Deleted after the exec, since a file that is gone could not be started. From here on the
    // kernel appends its mark to the path it reports.
    if (c.deleteWhileRunning) {
        fs::remove(copy);
    }
    // While "tool (deleted)" is in place, the kernel's text ends just as it would for a deleted
    // "tool", so the ending alone decides nothing. Once the file is deleted the text ends in "
    // (deleted) (deleted)", and one mark must go.
    EXPECT_EQ(getProcessPath(child.pid()), std::optional<std::string>(copy));
    // For "z) S 1 (" the kernel's stat line holds "(z) S 1 ()" ahead of the real state and parent.
    // A parser that stopped at the first closing parenthesis would read state S and parent 1, so
    // the name must end at the last one.
    EXPECT_EQ(getParentID(child.pid()), child.keeperPid());
    EXPECT_EQ(getProcessArguments(child.pid()), (std::vector<std::string>{copy, "30"}));
}

// Has no name generator because the names repeat and hold characters that test names may not.
// GoogleTest numbers the cases instead.
INSTANTIATE_TEST_SUITE_P(Names, ExecutablePath,
                         testing::Values(ExecutableName{"plain", false}, ExecutableName{"plain", true},
                                         ExecutableName{"tool (deleted)", false},
                                         ExecutableName{"tool (deleted)", true},
                                         ExecutableName{"z) S 1 (", false}, ExecutableName{"a b) (c)", false}));

// Each NUL ends one argument, so an empty one and one with blanks come back as they were given.
TEST(ProcessQueries, ArgumentsComeBackAsGiven)
{
    // The trailing true keeps the shell from replacing itself with sleep, which would change the
    // command line. "sh" becomes $0 and the rest are parameters the script ignores. The last empty
    // argument catches a reader that drops an empty piece at the end.
    const std::vector<std::string> arguments = {"/bin/sh", "-c", "sleep 30; true", "sh", "", "two words", ""};
    ChildProcess child(ProgramRun{.arguments = arguments, .beforeExec = [] { setpgid(0, 0); }});
    ASSERT_TRUE(waitForProcessState(child.pid(), 'S'));
    EXPECT_EQ(getProcessArguments(child.pid()), arguments);
    // Ends the shell's sleep too, which would otherwise run on without it.
    kill(-child.pid(), SIGKILL);
}

// The stat line as the kernel writes it, and lines it never writes (cut short, made up).
TEST(ProcessQueries, StatLinesAreReadFromTheLastParenthesis)
{
    const std::string fields4To21 = " 2667 2667 19051 0 -1 4194304 139 0 0 0 0 0 0 0 20 0 1 0";
    struct Case {
        std::string line;
        std::optional<ProcessStatus> status;
    };
    const Case cases[] = {
        {"2674 (sleep) S 2667 2667 19051 0 -1 4194304 139 0 0 0 0 0 0 0 20 0 1 0 86839 2990080 410\n",
         ProcessStatus{'S', 2667, 86839}},
        {"2674 (a) (b c) T" + fields4To21 + " 777 2990080\n", ProcessStatus{'T', 2667, 777}},
        // A name may itself hold ") S 1 (": the last ")" ends it.
        {"2674 (x) S 1 (y) R 5" + fields4To21.substr(5) + " 31\n", ProcessStatus{'R', 5, 31}},
        {"2674 (cut) S 2667 2667", std::nullopt},
        {"2674 no name S" + fields4To21 + " 9\n", std::nullopt},
        {"2674 (z) 1" + fields4To21 + " 9\n", std::nullopt},  // a state is a letter
        {"2674 (z) SS" + fields4To21 + " 9\n", std::nullopt}, // and one letter only
        {"2674 (z) S x" + fields4To21.substr(5) + " 9\n", std::nullopt},
        {"2674 (z) S" + fields4To21 + " 99999999999999999999999\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto status = parseProcessStat(c.line);
        ASSERT_EQ(status.has_value(), c.status.has_value()) << c.line;
        if (status) {
            EXPECT_EQ(status->state, c.status->state) << c.line;
            EXPECT_EQ(status->parent, c.status->parent) << c.line;
            EXPECT_EQ(status->startTime, c.status->startTime) << c.line;
        }
    }
}

TEST(ProcessQueries, ACommandLineSplitsAtEachNul)
{
    using Arguments = std::vector<std::string>;
    const char lastEnded[] = "sh\0-c\0\0two words"; // the literal's own NUL ends the last one
    EXPECT_EQ(splitCommandLine(std::string(lastEnded, sizeof lastEnded)), (Arguments{"sh", "-c", "", "two words"}));
    EXPECT_EQ(splitCommandLine("rewritten without its end"), Arguments{"rewritten without its end"});
    EXPECT_EQ(splitCommandLine(std::string("\0", 1)), Arguments{""});
    EXPECT_EQ(splitCommandLine(""), Arguments{});
}

TEST(ProcessQueries, DescriptorPathNamesTheOpenFile)
{
    TempDirectory dir;
    // Canonical because the temporary directory may be reached through a link, while the kernel
    // reports the resolved path. The blank in the name must survive.
    const std::string path = fs::canonical(dir.path()).string() + "/open file.txt";
    std::ofstream(path) << "x";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(getDescriptorPath(fd), std::optional<std::string>(path));
    close(fd);
    // Neither a closed descriptor nor a negative number has a path, and both give an empty result,
    // not an error or the earlier path.
    EXPECT_EQ(getDescriptorPath(fd), std::nullopt);
    EXPECT_EQ(getDescriptorPath(-1), std::nullopt);
}

TEST(ProcessQueries, EnumerateListsLiveProcessesAndNeverZero)
{
    ChildProcess child(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    const auto pids = enumerateProcesses();
    // The list holds unsigned 32-bit pids, so the signed pid_t is cast to the same type before the
    // comparison.
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(getpid())), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(child.pid())), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), 1u), pids.end());
    EXPECT_EQ(std::find(pids.begin(), pids.end(), 0u), pids.end());
}

// Trust flags of one ancestor in the table; none means the pid has no record.
enum class Trust { missing, unsigned_, apple, appleGray, appStore, whiteListed, baseline, approved };

// Sets one flag for each kind of trust, except appleGray, which sets both isApple and
// isGrayListed. For unsigned_ all the flags stay false.
BinaryPtr binaryWith(Trust trust)
{
    auto binary = std::make_shared<Binary>();
    binary->path = "/opt/test/binary";
    binary->isApple = trust == Trust::apple || trust == Trust::appleGray;
    binary->isGrayListed = trust == Trust::appleGray;
    binary->isAppStore = trust == Trust::appStore;
    binary->isWhiteListed = trust == Trust::whiteListed;
    binary->isBaseline = trust == Trust::baseline;
    binary->isApproved = trust == Trust::approved;
    return binary;
}

// A chain with the trust of each member, and the pid that must be chosen. An empty expected means
// that no untrusted ancestor may be found.
struct AncestryCase {
    const char* name;
    std::vector<std::pair<std::int32_t, Trust>> ancestors; // nearest first; own pid is -2
    std::optional<std::int32_t> expected;
    // The untrusted ancestor that the nearest record found when it was made: a program no
    // longer in the chain (gone, or the process handed on since).
    std::optional<std::int32_t> nearestCarries = std::nullopt;
    bool nearestIsEarlierProcess = false; // the nearest record is of an earlier holder of the pid
};

class ValidateAncestors : public testing::TestWithParam<AncestryCase> {};

TEST_P(ValidateAncestors, ChoosesTheNearestUntrustedAncestor)
{
    const AncestryCase& c = GetParam();
    ProcMonitor monitor;
    Process process;
    process.pid = 700001;
    for (auto [pid, trust] : c.ancestors) {
        if (pid == -2) {
            pid = getpid();
        }
        const bool nearest = process.ancestors.empty();
        process.ancestors.push_back({pid, 1000});
        if (trust != Trust::missing) {
            auto ancestor = std::make_shared<Process>();
            ancestor->pid = pid;
            ancestor->startTime = nearest && c.nearestIsEarlierProcess ? 999 : 1000;
            if (nearest && c.nearestCarries) {
                auto carried = std::make_shared<Process>();
                carried->pid = *c.nearestCarries;
                carried->binary = binaryWith(Trust::unsigned_);
                ancestor->untrustedAncestor = carried;
            }
            ancestor->binary = binaryWith(trust);
            monitor.publishProcess(ancestor);
        }
    }
    process.validateAncestors(monitor.tableLookup());
    if (c.expected) {
        ASSERT_TRUE(process.untrustedAncestor);
        EXPECT_EQ(process.untrustedAncestor->pid, *c.expected);
        if (c.expected != c.nearestCarries) {
            EXPECT_EQ(process.untrustedAncestor, monitor.findProcess(*c.expected));
        }
    } else {
        EXPECT_FALSE(process.untrustedAncestor);
    }
}

// In earlierHolderOfThePidPassedOver, the record of 700002 has start time 999 where the chain says
// 1000, so the 700009 it carries is ignored and 700003 is chosen. In
// carriedBeforeTheRestOfTheChain the start times agree, and 700009 wins over the untrusted 700003
// further up. In daemonNeverChosen the test's own pid is skipped although its binary has no trust
// flag.
INSTANTIATE_TEST_SUITE_P(
    Chains, ValidateAncestors,
    testing::Values(
        AncestryCase{"empty", {}, std::nullopt},
        AncestryCase{"missingPassedOver", {{700002, Trust::missing}, {700003, Trust::unsigned_}}, 700003},
        AncestryCase{"nearestWins", {{700002, Trust::unsigned_}, {700003, Trust::unsigned_}}, 700002},
        AncestryCase{"appleTrusted", {{700002, Trust::apple}, {700003, Trust::appleGray}}, 700003},
        AncestryCase{"appStoreIsNotTrust", {{700002, Trust::appStore}}, 700002},
        AncestryCase{"listsAndApproval",
                     {{700002, Trust::whiteListed}, {700003, Trust::baseline}, {700004, Trust::approved}},
                     std::nullopt},
        AncestryCase{"initNeverChosen", {{700002, Trust::apple}, {1, Trust::unsigned_}}, std::nullopt},
        AncestryCase{"daemonNeverChosen", {{-2, Trust::unsigned_}, {700003, Trust::unsigned_}, {1, Trust::unsigned_}},
                     700003},
        // What a trusted process found when it started stays its children's, chain cut or not,
        // and ends the walk; an untrusted parent is still the nearest.
        AncestryCase{"carriedByATrustedParent", {{700002, Trust::apple}, {1, Trust::unsigned_}}, 700009, 700009},
        AncestryCase{"carriedBeforeTheRestOfTheChain", {{700002, Trust::baseline}, {700003, Trust::unsigned_}}, 700009,
                     700009},
        AncestryCase{"untrustedParentBeforeWhatItCarries", {{700002, Trust::unsigned_}}, 700002, 700009},
        AncestryCase{"earlierHolderOfThePidPassedOver", {{700002, Trust::apple}, {700003, Trust::unsigned_}}, 700003,
                     700009, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A parent still being classified is waited for, and what its classification found is then
// its children's too.
TEST(ValidateAncestorsOfAPendingParent, WaitsAndTakesWhatTheParentFound)
{
    ProcMonitor monitor;
    auto parent = std::make_shared<Process>();
    parent->pid = 700002;
    parent->startTime = 1000;
    parent->beginClassification();
    monitor.publishProcess(parent);
    auto starter = std::make_shared<Process>();
    starter->pid = 700009;
    starter->binary = binaryWith(Trust::unsigned_);
    std::thread classification([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        parent->untrustedAncestor = starter;
        parent->binary = binaryWith(Trust::apple);
        parent->endClassification();
    });
    Process child;
    child.pid = 700001;
    child.ancestors = {{700002, 1000}};
    child.validateAncestors(monitor.tableLookup());
    classification.join();
    EXPECT_EQ(child.untrustedAncestor, starter);
}

// A series of recorded files, the moment of the question, whether the threshold is then hit, and
// which paths are left. All times are seconds after one common start.
struct WindowCase {
    const char* name;
    struct Recorded {
        double seconds; // after the start
        const char* path;
        std::optional<platform::FileOnDevice> file; // none: a recorded record, known by its path
    };
    std::vector<Recorded> recorded;
    double askedAt;
    bool hit;
    std::vector<std::string> remaining;
};

// Builds a file identity from an inode and a device number. Cases that leave the device out share
// device 1, so the inode alone tells their files apart.
std::optional<platform::FileOnDevice> inode(std::uint64_t number, std::uint64_t device = 1)
{
    return platform::FileOnDevice{device, number};
}

class EncryptedFilesWindow : public testing::TestWithParam<WindowCase> {};

// Passes explicit times to the Process, so cases that span several seconds run without sleeping.
TEST_P(EncryptedFilesWindow, CountsDistinctFilesOfTheLastFiveSeconds)
{
    const WindowCase& c = GetParam();
    const auto start = Process::Clock::now();
    auto at = [&](double seconds) {
        // A count of fractional seconds does not convert implicitly to the clock's integer ticks,
        // hence the cast.
        return start + std::chrono::duration_cast<Process::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    Process process;
    for (const auto& recorded : c.recorded) {
        process.recordEncryptedFile(recorded.path, recorded.file, at(recorded.seconds));
    }
    // Asked before the paths are read, because this call brings in the later time. In
    // everythingExpires the files date from 0 and 1, and only the question at 6.5 puts both more
    // than five seconds back.
    EXPECT_EQ(process.hitEncryptedTheshold(at(c.askedAt)), c.hit);
    EXPECT_EQ(process.encryptedFilePaths(), c.remaining);
}

// Two distinct files within five seconds hit the threshold, and an age of exactly five still
// counts. In rewriteRefreshesTheTime, /d/a is written at 0 and 4 and /d/b at 8: the age of /d/a is
// 8 - 4 = 4, so both count. In shownInPathOrderByTheNamesTheyHaveNow, inode 9 goes from /d/a to
// /d/z, so the list is /d/m, /d/z and no longer starts with it.
INSTANTIATE_TEST_SUITE_P(
    Clock, EncryptedFilesWindow,
    testing::Values(WindowCase{"oneFile", {{0, "/d/a", {}}}, 0, false, {"/d/a"}},
                    WindowCase{"secondFileTwoSecondsLater", {{0, "/d/a", {}}, {2, "/d/b", {}}}, 2, true, {"/d/a", "/d/b"}},
                    WindowCase{"secondFileSixSecondsLater", {{0, "/d/a", {}}, {6, "/d/b", {}}}, 6, false, {"/d/b"}},
                    WindowCase{"samePathTwice", {{0, "/d/a", {}}, {1, "/d/a", {}}}, 1, false, {"/d/a"}},
                    WindowCase{"fiveSecondsIsStillInside", {{0, "/d/a", {}}, {5, "/d/b", {}}}, 5, true, {"/d/a", "/d/b"}},
                    WindowCase{"rewriteRefreshesTheTime", {{0, "/d/a", {}}, {4, "/d/a", {}}, {8, "/d/b", {}}}, 8, true,
                               {"/d/a", "/d/b"}},
                    WindowCase{"everythingExpires", {{0, "/d/a", {}}, {1, "/d/b", {}}}, 6.5, false, {}},
                    // Written under a temporary name, then renamed into place: one file, shown
                    // by the name it has now.
                    WindowCase{"oneFileUnderTwoNames", {{0, "/d/zi0Ab1", inode(7)}, {0.1, "/d/a.zip", inode(7)}}, 0.1, false,
                               {"/d/a.zip"}},
                    WindowCase{"aRenameRefreshesTheTime", {{0, "/d/zi0Ab1", inode(7)}, {4, "/d/a.zip", inode(7)}, {8, "/d/b", inode(8)}}, 8,
                               true, {"/d/a.zip", "/d/b"}},
                    WindowCase{"twoFilesByIdentity", {{0, "/d/a.zip", inode(7)}, {1, "/d/b.zip", inode(8)}}, 1, true,
                               {"/d/a.zip", "/d/b.zip"}},
                    WindowCase{"oneInodeOnTwoDevicesIsTwoFiles", {{0, "/d/a", inode(7)}, {1, "/e/a", inode(7, 2)}}, 1, true,
                               {"/d/a", "/e/a"}},
                    WindowCase{"shownInPathOrderByTheNamesTheyHaveNow",
                               {{0, "/d/a", inode(9)}, {1, "/d/m", inode(3)}, {2, "/d/z", inode(9)}}, 2, true,
                               {"/d/m", "/d/z"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Eight threads record, ask and list on one Process at the same time, so its record of files has
// to do its own locking.
TEST(EncryptedFiles, WritersAndReadersOnManyThreads)
{
    Process process;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it; the Process is
        // shared by reference.
        threads.emplace_back([&process, t] {
            for (int i = 0; i < 200; ++i) {
                process.recordEncryptedFile("/d/" + std::to_string(t) + "-" + std::to_string(i), std::nullopt);
                process.hitEncryptedTheshold();
                if (i % 50 == 0) {
                    process.encryptedFilePaths();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The names combine thread and index, so all 1600 are distinct and a lost update shows as a
    // smaller count. The figure assumes that the run stays inside the five-second window.
    EXPECT_EQ(process.encryptedFilePaths().size(), 8u * 200u);
    process.clearEncryptedFiles();
    EXPECT_FALSE(process.hitEncryptedTheshold());
}

// A process that starts while the processes of its executable are stopped for a question is
// stopped as well, through the signaller the table was given (this one only writes it down): a
// first run of the file, classified on a worker, and a later run of a file known by then; none
// while no question is open.
struct StartCase {
    const char* name;
    bool questionOpen;
    bool fileKnownBefore;
};

class StartWhileAsked : public testing::TestWithParam<StartCase> {};

TEST_P(StartWhileAsked, IsHeldThroughTheSignallerOnlyWhileItsExecutablesQuestionIsOpen)
{
    const StartCase& c = GetParam();
    auto binary = std::make_shared<Binary>();
    binary->path = "/bin/sleep";
    std::mutex lock;
    std::vector<std::pair<pid_t, int>> sent;
    ProcMonitor table([binary](const platform::ExecutableFile&) { return binary; }, ProcMonitor::Clock::now, nullptr,
                      ProcMonitor::LiveSource{}, [&](const ProcessIdentity& process, int signal) {
                          std::lock_guard guard(lock);
                          sent.emplace_back(process.pid, signal);
                          return 0;
                      });
    const auto announce = [&](const ChildProcess& child) {
        // Announced once it runs the file, as its exec would announce it.
        EXPECT_TRUE(eventually([&] { return getProcessPath(child.pid()).value_or("").ends_with("/sleep"); }));
        auto process = std::make_shared<Process>();
        process->pid = child.pid();
        process->path = "/bin/sleep";
        table.handleNewProcess(process);
        EXPECT_TRUE(process->waitForClassification(ProcMonitor::Clock::now() + 10s));
        EXPECT_EQ(process->binary.load(), binary);
    };
    ChildProcess earlier(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    if (c.fileKnownBefore) {
        announce(earlier);
    }
    binary->isAlertPending = c.questionOpen;
    ChildProcess newcomer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    announce(newcomer);
    std::lock_guard guard(lock);
    using Sent = std::vector<std::pair<pid_t, int>>;
    const Sent expected = c.questionOpen ? Sent{{newcomer.pid(), SIGSTOP}} : Sent{};
    EXPECT_EQ(sent, expected);
    EXPECT_NE(processState(newcomer.pid()), 'T') << "nothing real is signalled";
}

INSTANTIATE_TEST_SUITE_P(Runs, StartWhileAsked,
                         testing::Values(StartCase{"firstRunDuringTheQuestion", true, false},
                                         StartCase{"laterRunDuringTheQuestion", true, true},
                                         StartCase{"noQuestionOpen", false, true}),
                         [](const testing::TestParamInfo<StartCase>& run) { return std::string(run.param.name); });

// The untrusted ancestor is described in full inside the description of its descendant, down to
// one that has none and prints (null). Each level ends in a blank, so the nested text ends in two.
TEST(Process, Description)
{
    auto ancestor = std::make_shared<Process>();
    ancestor->pid = 640;
    ancestor->path = "/tmp/x/evil";
    ancestor->ancestors = {{1, std::nullopt}};
    Process process;
    process.pid = 812;
    process.path = "/usr/bin/zip";
    process.ancestors = {{640, std::nullopt}, {1, std::nullopt}};
    process.untrustedAncestor = ancestor;
    EXPECT_EQ(process.description(), "pid=812, path=/usr/bin/zip, ancestors=(640, 1), untrusted ancestor="
                                     "pid=640, path=/tmp/x/evil, ancestors=(1), untrusted ancestor=(null)  ");

    auto writer = std::make_shared<Process>();
    writer->pid = 640;
    writer->path = "/tmp/x/evil";
    writer->binary = std::make_shared<Binary>();
    writer->binary->path = "/tmp/x/evil";
    // An event's description puts the writer's in parentheses, followed by the binary's, the file
    // and the flags. The writer has no ancestors here, which prints as an empty pair of
    // parentheses.
    const Event event("/home/a/x.doc", writer, 3);
    EXPECT_EQ(event.description(), "(pid=640, path=/tmp/x/evil, ancestors=(), untrusted ancestor=(null) ) " +
                                       writer->binary->description() + " -> /home/a/x.doc (flags: 3)");
}

} // namespace
