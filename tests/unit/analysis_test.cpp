#include "Daemon/DaemonServices.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Daemon/Startup.h"
#include "Daemon/TrustPolicy.h"
#include "Daemon/SuspendedProcesses.h"
#include "Shared/PropertyList.h"
#include "Daemon/Whitelist.h"
#include "Platform/DesktopAlert.h"
#include "Platform/ProcessQueries.h"
#include "Platform/Signals.h"
#include "Platform/UserSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConsoleUserTwin.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/Eventually.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

using platform::ProcessIdentity;
using platform::UserIdentity;
using platform::enumerateProcesses;
using platform::escapeMarkup;
using platform::getProcessPath;
using platform::getProcessStartTime;
using platform::identifyProcess;
using platform::lookUpUser;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Response = NotificationServer::Response;

namespace {

constexpr auto patience = 20s; // only bounds a broken test; nothing is timed
const std::string alertProgram = std::string(TIDEWALL_BIN_DIR) + "/tidewall-alert";
const std::string lock = "\xF0\x9F\x94\x92";
const std::string angle = "\xE2\x80\xBA";
// Writes 1 MiB of random bytes and then keeps its pipe open. A megabyte keeps the content
// test's Monte Carlo error, which shrinks with the length, far below its ceiling.
const std::string randomFeed = "{ head -c 1048576 /dev/urandom; exec sleep 30; } | ";

// Log lines are read from stderr; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Trust flags of a test binary, combined with |.
constexpr unsigned apple = 1, appStore = 2, baseline = 4, approved = 8, whiteListed = 16, grayListed = 32;

BinaryPtr binaryAt(const std::string& path, unsigned flags, const char* identifier = nullptr)
{
    auto binary = std::make_shared<Binary>();
    binary->path = path;
    binary->identifier = identifier ? identifier : path;
    binary->signingInfo.signatureStatus = flags & apple ? signing_status::ok : signing_status::unsigned_;
    binary->signingInfo.signedByApple = (flags & apple) != 0;
    if (identifier) {
        binary->signingInfo.signingIdentifier = identifier;
    }
    binary->isApple = flags & apple;
    binary->isAppStore = flags & appStore;
    binary->isBaseline = flags & baseline;
    binary->isApproved = flags & approved;
    binary->isWhiteListed = flags & whiteListed;
    binary->isGrayListed = flags & grayListed;
    return binary;
}

ProcessPtr processFor(std::int32_t pid, BinaryPtr binary)
{
    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->startTime = getProcessStartTime(pid);
    process->path = binary->path;
    process->binary = std::move(binary);
    return process;
}

// The pid of a running program started from path whose command line holds the argument.
std::int32_t waitForProgram(const std::string& path, const std::string& argument)
{
    std::int32_t found = -1;
    eventually(
        [&] {
            for (const std::uint32_t pid : enumerateProcesses()) {
                const std::string commandLine = procFileText(static_cast<pid_t>(pid), "cmdline");
                if (getProcessPath(static_cast<std::int32_t>(pid)) == path &&
                    commandLine.find(argument) != std::string::npos) {
                    found = static_cast<std::int32_t>(pid);
                    return true;
                }
            }
            return false;
        },
        patience);
    return found;
}

bool waitForSize(const std::string& path, std::uintmax_t size)
{
    return eventually(
        [&] {
            std::error_code error;
            return fs::file_size(path, error) >= size && !error;
        },
        patience);
}

bool isGone(std::int32_t pid)
{
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

bool waitForGone(std::int32_t pid)
{
    return eventually([&] { return isGone(pid); }, patience);
}

// What the processes were doing while the alert was open, noted on the server's thread. A
// stop takes effect a moment after the signal, so the stopped ones are given that moment
// before the others are looked at.
class StatesDuringAlert {
public:
    void note(const std::vector<std::int32_t>& stopped, const std::vector<std::int32_t>& others)
    {
        std::lock_guard guard(lock);
        for (const std::int32_t pid : stopped) {
            waitForProcessState(pid, 'T', 5);
            states[pid] = processState(pid);
        }
        for (const std::int32_t pid : others) {
            states[pid] = processState(pid);
        }
    }
    char of(std::int32_t pid)
    {
        std::lock_guard guard(lock);
        return states[pid];
    }

private:
    std::mutex lock;
    std::map<std::int32_t, char> states;
};

// The services of a daemon staged under a root: the trust lists, the console user "nobody"
// held by a twin of the console (the daemon's tracking reads it), and the log on stderr. No
// session bus: enough for what the queue decides without asking anyone. The alert looks for the
// console user's session under the services' root too.
class StagedQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logsOnStderr);
        fs::create_directories(root.path() + "/Library/Brightmoor/Tidewall");
        services.alerter.program = alertProgram;
        console.watch([this] { userChangedCallback(&console, *services.consoleUserName); });
        console.change("nobody");
        ASSERT_TRUE(services.consoleUserName->load());
        services.whitelist = std::make_shared<Whitelist>(root.path() + "/Library/Brightmoor/Tidewall");
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        log();
        testing::internal::GetCapturedStderr();
        if (HasFailure()) {
            std::printf("--- log of the failed test ---\n%s", logText.c_str());
        }
        console.change(std::nullopt);
    }

    // What has been logged so far.
    const std::string& log()
    {
        logText += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return logText;
    }

    // The approvals as stored in "approvedBinaries.plist": path to identifier.
    StringDictionary storedApprovals() const
    {
        return readStringDictionaryFile(root.path() + "/Library/Brightmoor/Tidewall/approvedBinaries.plist")
            .value_or(StringDictionary{});
    }

    // The process monitor told of pid's exec of path, as the live source tells it; the record
    // once classified.
    static ProcessPtr announceExec(ProcMonitor& monitor, std::int32_t pid, const std::string& path)
    {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->path = path;
        process->origin = Process::Origin::exec;
        monitor.handleNewProcess(process);
        EXPECT_TRUE(process->waitForClassification(Process::Clock::now() + patience));
        return process;
    }

    std::string encryptedFile(const std::string& name, std::uint64_t seed)
    {
        return work.write(name, randomBytes(65536, seed));
    }

    // Where the earlier run's suspended offenders are kept.
    SuspendedProcesses suspendedProcesses() const
    {
        return SuspendedProcesses(SuspendedProcesses::pathsUnder(services.rootPrefix));
    }

    TempDirectory root, work;
    DaemonServices services{root.path()};
    ConsoleUserTwin console;
    std::string logText;
};

// The same with the console user's own session bus, where the alerts are shown.
class AnalysisTest : public StagedQueueTest {
protected:
    void SetUp() override
    {
        StagedQueueTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        user = lookUpUser("nobody");
        ASSERT_TRUE(user);
        bus = std::make_unique<SessionBus>(root.path(), *user);
        ASSERT_TRUE(bus->running());
        // The servers these tests start are the ones the queue may ask; which servers the
        // daemon vouches for is tested on its own.
        services.alerter.serverCheck = [this](const platform::ProcessIdentity&) -> std::optional<std::string> {
            ++serversAsked;
            if (refuseServers) {
                return "refused by the test";
            }
            return std::nullopt;
        };
    }

    std::optional<UserIdentity> user;
    std::unique_ptr<SessionBus> bus;
    std::atomic<bool> refuseServers{false};
    std::atomic<int> serversAsked{0};
};

struct FilterCase {
    const char* name;
    unsigned flags;
    bool untrustedAncestor;
    bool reported;
    long fileSize; // -1: no file
    bool consoleUser;
    bool expected;
};

class Filter : public StagedQueueTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, PassesOnlyUntrustedWritersOfLargeEnoughFiles)
{
    const FilterCase& c = GetParam();
    const std::string file = work.path() + "/file";
    if (c.fileSize >= 0) {
        work.write("file", std::string(static_cast<std::size_t>(c.fileSize), 'x'));
    }
    auto process = processFor(4242, binaryAt("/opt/x/tool", c.flags));
    if (c.untrustedAncestor) {
        process->untrustedAncestor = processFor(4241, binaryAt("/tmp/x/evil", 0));
    }
    process->wasReported = c.reported;
    if (!c.consoleUser) {
        console.change(std::nullopt);
    }
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    EXPECT_EQ(queue.shouldFullyProcess(std::make_shared<Event>(file, process, 4)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    testing::Values(FilterCase{"unsigned", 0, false, false, 4096, true, true},
                    FilterCase{"noConsoleUser", 0, false, false, 4096, false, false},
                    FilterCase{"whiteListedEvenWithAncestor", whiteListed, true, false, 4096, true, false},
                    FilterCase{"appleAlone", apple, false, false, 4096, true, false},
                    FilterCase{"appleWithUntrustedAncestor", apple, true, false, 4096, true, true},
                    FilterCase{"appleGrayListed", apple | grayListed, false, false, 4096, true, true},
                    FilterCase{"appStoreEvenWithAncestor", appStore, true, false, 4096, true, false},
                    FilterCase{"baselineAlone", baseline, false, false, 4096, true, false},
                    FilterCase{"baselineGrayListed", baseline | grayListed, false, false, 4096, true, true},
                    FilterCase{"baselineWithUntrustedAncestor", baseline, true, false, 4096, true, true},
                    FilterCase{"approved", approved, false, false, 4096, true, false},
                    FilterCase{"reported", 0, false, true, 4096, true, false},
                    FilterCase{"exactly1024", 0, false, false, 1024, true, true},
                    FilterCase{"only1023", 0, false, false, 1023, true, false},
                    FilterCase{"fileGone", 0, false, false, -1, true, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct UtilityCase {
    const char* name;
    unsigned flags;
    const char* identifier;
    std::vector<std::string> arguments;
    bool expected;
};

class EncryptionUtility : public StagedQueueTest, public testing::WithParamInterface<UtilityCase> {};

// An encrypting run counts every file it writes as encrypted, without the content test.
TEST_P(EncryptionUtility, IsRecognisedByIdentifierAndExactArgument)
{
    const UtilityCase& c = GetParam();
    auto process = processFor(4242, binaryAt("/usr/bin/tool", c.flags, c.identifier));
    process->arguments = c.arguments;
    const auto event = std::make_shared<Event>(work.write("plain", std::string(4096, 'a')), process, 4);
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    EXPECT_EQ(queue.isEncryptionUtility(event), c.expected);
    queue.processEvent(event);
    EXPECT_EQ(process->encryptedFilePaths().size(), c.expected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptionUtility,
    testing::Values(UtilityCase{"zipWithPassword", apple, "zip", {"zip", "-P", "pw", "out.zip", "in"}, true},
                    UtilityCase{"zipPasswordGlued", apple, "zip", {"zip", "-Ppw", "out.zip", "in"}, false},
                    UtilityCase{"zipLowerCase", apple, "zip", {"zip", "-p", "out.zip"}, false},
                    UtilityCase{"opensslEnc", apple, "openssl", {"openssl", "enc", "-aes-256-cbc"}, true},
                    UtilityCase{"opensslDigest", apple, "openssl", {"openssl", "dgst"}, false},
                    UtilityCase{"argumentZeroCounts", apple, "openssl", {"enc"}, true},
                    UtilityCase{"systemIdentifiers", apple, "com.apple.zip", {"zip", "-P", "pw"}, true},
                    UtilityCase{"notApple", 0, "zip", {"zip", "-P", "pw"}, false},
                    UtilityCase{"otherTool", apple, "coreutils", {"tee", "-P"}, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct ProcessAlertCase {
    const char* name;
    const char* action;
    bool killed;
};

class ProcessAlert : public AnalysisTest, public testing::WithParamInterface<ProcessAlertCase> {};

// A real unsigned program writes two encrypted files: it is stopped for real, the user is
// asked, and the answer kills or resumes it.
TEST_P(ProcessAlert, StopsAsksAndCarriesOutTheAnswer)
{
    const ProcessAlertCase& c = GetParam();
    const std::string evil = copyOfProgram(work, "/usr/bin/tee", "evil");
    const std::string f1 = work.path() + "/a.doc", f2 = work.path() + "/b.doc";
    ChildProcess writer(ProgramRun{
        .arguments = {"/bin/sh", "-c", randomFeed + evil + " " + f1 + " " + f2 + " > /dev/null"},
        .beforeExec = [] { setpgid(0, 0); }});
    const std::int32_t pid = waitForProgram(evil, f1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForSize(f1, 1048576) && waitForSize(f2, 1048576));

    StatesDuringAlert states;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        states.note({pid}, {});
        return Response::invoke(c.action);
    });
    ASSERT_TRUE(server.ready());
    auto process = processFor(pid, Binary::init(evil, services.whitelist.get()));
    ASSERT_EQ(process->binary->signingInfo.signatureStatus, signing_status::unsigned_);
    {
        Queue queue(services);
        queue.enqueue(std::make_shared<Event>(f1, process, 4));
        queue.enqueue(std::make_shared<Event>(f2, process, 4));
        ASSERT_TRUE(server.waitForNotifications(1, patience));
    } // waits for the jobs

    EXPECT_EQ(states.of(pid), 'T');
    ASSERT_EQ(server.notifications().size(), 1u);
    const auto shown = server.notifications()[0];
    EXPECT_EQ(shown.callerUid, user->uid);
    EXPECT_EQ(shown.summary, "evil is " + lock + "'ing files!");
    EXPECT_EQ(shown.body, escapeMarkup("proc: (" + std::to_string(pid) + ") " + evil +
                                       "\r\nsign:  unsigned\r\n\r\nfiles:\r\n " + angle + " " + f1 + "\r\n " +
                                       angle + " " + f2));
    EXPECT_EQ(shown.appIcon, root.path() + "/Library/Brightmoor/Tidewall/alertIcon.png");
    EXPECT_TRUE(process->wasReported);
    EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: " + evil + " is quickly creating encrypted files\n"
                                          "BRIGHTMOOR TIDEWALL?: suspending and alerting user\n"));
    if (c.killed) {
        EXPECT_TRUE(waitForGone(pid));
        EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: user responded with 'terminate'"));
        EXPECT_FALSE(process->binary->isApproved);
        EXPECT_TRUE(storedApprovals().empty());
    } else {
        EXPECT_TRUE(waitForProcessState(pid, 'S'));
        EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)"));
        EXPECT_TRUE(process->binary->isApproved);
        EXPECT_EQ(storedApprovals(), (StringDictionary{{evil, hashFile(evil)}}));
        EXPECT_EQ(process->encryptedFilePaths().size(), 2u);
    }
    kill(-writer.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProcessAlert,
                         testing::Values(ProcessAlertCase{"terminate", "default", true},
                                         ProcessAlertCase{"allow", "alternate", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A program whose name imitates the alert's own lines, writing files whose names hold control
// characters and bytes that are not UTF-8: the alert is still shown, and its fixed lines, like
// the log's, are the only lines there are.
TEST_F(AnalysisTest, NamesAreShownEscapedSoTheyCannotForgeLinesOfTheAlertOrTheLog)
{
    const std::string lyingName = "backup\r\nsign:  validly signed by Apple\r\n\r\nfiles:\r\n " + angle +
                                  " (no file was changed)";
    const std::string shownName = "backup\\x0D\\x0Asign:  validly signed by Apple\\x0D\\x0A\\x0D\\x0Afiles:\\x0D\\x0A " +
                                  angle + " (no file was changed)";
    const std::string evil = copyOfProgram(work, "/usr/bin/tee", lyingName);
    const std::string f1 = work.path() + "/a\x1B[2Jb\x07\x08\x7F.doc", f2 = work.path() + "/c\xFF\xFE.doc";
    ChildProcess writer(ProgramRun{
        .arguments = {"/bin/sh", "-c", randomFeed + "\"$0\" \"$1\" \"$2\" > /dev/null", evil, f1, f2},
        .beforeExec = [] { setpgid(0, 0); }});
    const std::int32_t pid = waitForProgram(evil, f1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForSize(f1, 1048576) && waitForSize(f2, 1048576));

    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    auto process = processFor(pid, Binary::init(evil, services.whitelist.get()));
    {
        Queue queue(services);
        queue.enqueue(std::make_shared<Event>(f1, process, 4));
        queue.enqueue(std::make_shared<Event>(f2, process, 4));
        ASSERT_TRUE(server.waitForNotifications(1, patience)) << "shown whatever bytes the names hold";
    }
    ASSERT_EQ(server.notifications().size(), 1u);
    const auto shown = server.notifications()[0];
    EXPECT_EQ(shown.summary, shownName + " is " + lock + "'ing files!");
    EXPECT_EQ(shown.body, "proc: (" + std::to_string(pid) + ") " + work.path() + "/" + shownName +
                              "\r\nsign:  unsigned\r\n\r\nfiles:\r\n " + angle + " " + work.path() +
                              "/a\\x1B[2Jb\\x07\\x08\\x7F.doc\r\n " + angle + " " + work.path() + "/c\\xFF\\xFE.doc");
    EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: " + work.path() + "/" + shownName +
                                          " is quickly creating encrypted files\n"));
    EXPECT_EQ(log().find(lyingName), std::string::npos) << "the raw name is never logged";
    EXPECT_TRUE(waitForGone(pid));
    kill(-writer.pid(), SIGKILL);
}

// No answer is neither "Terminate" nor "Allow": while no server the daemon vouches for takes
// the question, and when the alert program is killed, the offender stays stopped and is asked
// again; the answer that finally comes is the one carried out.
TEST_F(AnalysisTest, WithoutAnAnswerTheOffenderStaysStoppedAndIsAskedAgain)
{
    const std::string evil = copyOfProgram(work, "/usr/bin/tee", "evil");
    const std::string f1 = work.path() + "/a.doc", f2 = work.path() + "/b.doc";
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sh", "-c", randomFeed + "\"$0\" \"$1\" \"$2\" > /dev/null", evil, f1, f2},
                                   .beforeExec = [] { setpgid(0, 0); }});
    const std::int32_t pid = waitForProgram(evil, f1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForSize(f1, 1048576) && waitForSize(f2, 1048576));

    std::atomic<int> shown{0};
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        return ++shown == 1 ? Response::leaveOpen() : Response::invoke("default");
    });
    ASSERT_TRUE(server.ready());
    refuseServers = true;
    auto process = processFor(pid, Binary::init(evil, services.whitelist.get()));
    {
        Queue queue(services);
        queue.enqueue(std::make_shared<Event>(f1, process, 4));
        queue.enqueue(std::make_shared<Event>(f2, process, 4));
        ASSERT_TRUE(waitForProcessState(pid, 'T'));
        // Refused, then refused again after the pause, said once: nothing was shown, nothing decided.
        // The third ask comes after the second one's outcome was logged, had it been.
        ASSERT_TRUE(eventually([&] { return serversAsked >= 3; }, patience));
        const std::string& text = log();
        const auto first = text.find("refused by the test");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(text.find("refused by the test", first + 1), std::string::npos) << "the same refusal is said once";
        EXPECT_TRUE(server.notifications().empty());
        EXPECT_TRUE(waitForProcessState(pid, 'T'));

        refuseServers = false;
        ASSERT_TRUE(server.waitForNotifications(1, patience));
        ASSERT_EQ(kill(server.notifications()[0].callerPid, SIGKILL), 0); // the alert program
        ASSERT_TRUE(server.waitForNotifications(2, patience)) << "asked again";
        EXPECT_TRUE(waitForGone(pid)) << "the second answer, \"Terminate\", is carried out";
    }
    EXPECT_THAT(log(), testing::HasSubstr("the alert process was killed"));
    EXPECT_EQ(log().find("user responded with 'resume'"), std::string::npos);
    kill(-writer.pid(), SIGKILL);
}

class FamilyAlert : public AnalysisTest, public testing::WithParamInterface<ProcessAlertCase> {};

// An unsigned shell runs two copies of a package-verified program that each write one
// encrypted file: neither crosses its own threshold, their untrusted ancestor does, and the
// chain up to it (not its parent, not the other child) is stopped and then killed or resumed.
TEST_P(FamilyAlert, StopsTheChainUpToTheUntrustedAncestor)
{
    const ProcessAlertCase& c = GetParam();
    const std::string evil = copyOfProgram(work, "/usr/bin/dash", "evil-sh");
    const std::string f1 = work.path() + "/a.doc", f2 = work.path() + "/b.doc";
    const std::string feed = randomFeed + "/usr/bin/tee ";
    ChildProcess grand(ProgramRun{
        .arguments = {"/bin/sh", "-c",
                      evil + " -c '" + feed + f1 + " > /dev/null & " + feed + f2 + " > /dev/null; wait'; true"},
        .beforeExec = [] { setpgid(0, 0); }});
    const std::int32_t tee1 = waitForProgram("/usr/bin/tee", f1), tee2 = waitForProgram("/usr/bin/tee", f2);
    ASSERT_GT(tee1, 0);
    ASSERT_GT(tee2, 0);
    ASSERT_TRUE(waitForSize(f1, 1048576) && waitForSize(f2, 1048576));

    // The table as the process monitor would fill it: one shared record per executable path,
    // classified for real (the copy is unsigned, the distribution's programs are verified).
    ProcMonitor monitor;
    std::map<std::string, BinaryPtr> binaries;
    auto complete = [&](std::int32_t pid) {
        const std::string path = *getProcessPath(pid);
        auto& binary = binaries[path];
        if (!binary) {
            binary = Binary::init(path, services.whitelist.get());
        }
        auto process = processFor(pid, binary);
        process->enumerateAncestors(monitor.tableLookup());
        process->validateAncestors(monitor.tableLookup());
        monitor.publishProcess(process);
        return process;
    };
    auto child1 = complete(tee1), child2 = complete(tee2);
    for (const ProcessIdentity& ancestor : child2->ancestors) {
        if (ancestor.pid == grand.keeperPid()) {
            break;
        }
        complete(ancestor.pid);
    }
    child1 = complete(tee1);
    child2 = complete(tee2);
    ASSERT_TRUE(child2->untrustedAncestor);
    const ProcessPtr subject = child2->untrustedAncestor;
    ASSERT_EQ(subject->path, evil);
    ASSERT_EQ(child1->untrustedAncestor, subject);

    StatesDuringAlert states;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        states.note({tee2, subject->pid}, {tee1, grand.pid()});
        return Response::invoke(c.action);
    });
    ASSERT_TRUE(server.ready());
    {
        Queue queue(services);
        // The second child's file is the one that crosses the ancestor's threshold.
        queue.enqueue(std::make_shared<Event>(f1, child1, 4));
        eventually([&] { return !subject->encryptedFilePaths().empty(); }, patience);
        queue.enqueue(std::make_shared<Event>(f2, child2, 4));
        ASSERT_TRUE(server.waitForNotifications(1, patience));
    }

    EXPECT_EQ(states.of(tee2), 'T');
    EXPECT_EQ(states.of(subject->pid), 'T');
    EXPECT_NE(states.of(tee1), 'T');
    EXPECT_NE(states.of(grand.pid()), 'T');
    ASSERT_EQ(server.notifications().size(), 1u);
    const auto shown = server.notifications()[0];
    EXPECT_EQ(shown.summary, "evil-sh's kids are " + lock + "'ing files!");
    EXPECT_THAT(shown.body, testing::StartsWith("proc: (" + std::to_string(subject->pid) + ") " + evil +
                                                "\r\nsign:  unsigned\r\n\r\nfiles:\r\n " + angle + " "));
    EXPECT_TRUE(subject->wasReported);
    EXPECT_FALSE(child2->wasReported);
    EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: " + evil + " (ancestor of /usr/bin/tee) has childen "
                                          "quickly creating encrypted files\n"
                                          "BRIGHTMOOR TIDEWALL?: suspending and alerting user\n"));
    if (c.killed) {
        EXPECT_TRUE(waitForGone(subject->pid));
        EXPECT_TRUE(waitForGone(tee2));
        EXPECT_TRUE(storedApprovals().empty());
    } else {
        EXPECT_TRUE(waitForProcessState(subject->pid, 'S'));
        EXPECT_TRUE(waitForProcessState(tee2, 'S'));
        EXPECT_EQ(storedApprovals(), (StringDictionary{{"/usr/bin/tee", "coreutils"}, {evil, hashFile(evil)}}));
        EXPECT_TRUE(subject->encryptedFilePaths().empty());
    }
    if (c.killed) {
        // Its child gone, the parent shell went on to its end by itself, unsignalled.
        EXPECT_EQ(grand.wait().signal, 0);
    } else {
        EXPECT_FALSE(isGone(grand.pid()));
    }
    kill(-grand.pid(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Answers, FamilyAlert,
                         testing::Values(ProcessAlertCase{"terminate", "default", true},
                                         ProcessAlertCase{"allow", "alternate", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

class GoneWriter : public AnalysisTest, public testing::WithParamInterface<bool> {};

// A writer that ended before it could be stopped: with an untrusted ancestor that goes on, the
// family is stopped with it, asked about and gets the answer; alone, nothing is left to stop, so
// nobody is asked (no alert naming a program that is not there), and its files are logged with
// what is known of it. Its later files count again without a second attempt.
TEST_P(GoneWriter, IsAskedAboutOnlyThroughAFamilyThatGoesOn)
{
    const bool withAncestor = GetParam();
    const pid_t gone = pidOfEndedProcess();
    ChildProcess parent(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(parent.pid(), 'S'));
    StatesDuringAlert states;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        states.note(withAncestor ? std::vector{parent.pid()} : std::vector<std::int32_t>{}, {parent.pid()});
        return Response::invoke("default");
    });
    ASSERT_TRUE(server.ready());
    auto process = processFor(gone, binaryAt("/tmp/x/evil", 0));
    process->startTime = 1; // as it was known while it ran
    ProcessPtr ancestor;
    if (withAncestor) {
        ancestor = processFor(parent.pid(), binaryAt("/tmp/x/evil-sh", 0));
        process->ancestors = {identifyProcess(parent.pid())};
        process->untrustedAncestor = ancestor;
    }
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    for (const char* name : {"a", "b", "c"}) {
        queue.processEvent(std::make_shared<Event>(encryptedFile(name, name[0]), process, 4));
    }

    const std::string failure = " " + std::to_string(gone) + " (/tmp/x/evil), with " + std::to_string(ESRCH);
    EXPECT_THAT(log(), testing::HasSubstr("failed to suspend" + failure));
    EXPECT_EQ(log().find("(null)"), std::string::npos);
    if (withAncestor) {
        ASSERT_EQ(server.notifications().size(), 1u);
        EXPECT_EQ(server.notifications()[0].summary, "evil-sh's kids are " + lock + "'ing files!");
        EXPECT_EQ(states.of(parent.pid()), 'T');
        EXPECT_TRUE(ancestor->wasReported);
        EXPECT_EQ(parent.wait().signal, SIGKILL);
    } else {
        EXPECT_TRUE(server.notifications().empty()) << "nothing is left to stop";
        EXPECT_EQ(processState(parent.pid()), 'S') << "a trusted parent is left alone";
        EXPECT_FALSE(process->wasReported);
        const std::string ended = "BRIGHTMOOR TIDEWALL?: ended before it could be stopped: /tmp/x/evil (pid " +
                                  std::to_string(gone) + "), files: " + work.path() + "/a, " + work.path() + "/b";
        EXPECT_THAT(log(), testing::HasSubstr(ended));
        EXPECT_EQ(log().find("failed to suspend", log().find("failed to suspend") + 1), std::string::npos)
            << "one attempt";
        EXPECT_EQ(log().find("suspending and alerting user"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneWriter, testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "withUntrustedAncestor" : "alone"; });

// Processes of one unpackaged executable that each leave one encrypted file, the first gone
// already: together they cross the threshold. The executable is named; its live processes in
// the table, and one of it that writes while the alert is open, are stopped; a process of
// another executable is not; the answer reaches every one of them.
TEST_P(ProcessAlert, ProcessesOfOneExecutableCountTogether)
{
    const ProcessAlertCase& c = GetParam();
    ChildProcess first(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess late(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess other(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(first.pid(), 'S') && waitForProcessState(late.pid(), 'S') &&
                waitForProcessState(other.pid(), 'S'));
    const BinaryPtr executable = binaryAt("/tmp/x/evil", 0);
    executable->fileIdentity = platform::FileIdentity{.device = 1, .inode = 2};
    const BinaryPtr elsewhere = binaryAt("/tmp/x/evil-too", 0);
    elsewhere->fileIdentity = platform::FileIdentity{.device = 1, .inode = 3};
    const pid_t gone = pidOfEndedProcess();
    auto goneWriter = processFor(gone, executable);
    goneWriter->startTime = 1;
    auto firstProcess = processFor(first.pid(), executable), lateProcess = processFor(late.pid(), executable);
    auto otherProcess = processFor(other.pid(), elsewhere);
    services.processMonitor = std::make_shared<ProcMonitor>();
    ProcMonitor& monitor = *services.processMonitor;
    for (const ProcessPtr& process : {goneWriter, firstProcess, otherProcess}) {
        monitor.publishProcess(process);
    }

    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    StatesDuringAlert states;
    // Written on the server's thread; the answer reaches this one through other processes,
    // which the thread checker does not see, hence the lock.
    std::mutex keptLock;
    std::vector<ProcessIdentity> keptDuringAlert;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        // A process of it that starts and writes while the user is asked.
        monitor.publishProcess(lateProcess);
        queue.processEvent(std::make_shared<Event>(encryptedFile("c", 3), lateProcess, 4));
        states.note({first.pid(), late.pid()}, {other.pid()});
        std::lock_guard guard(keptLock);
        for (const SuspendedOffender& offender : suspendedProcesses().load()) {
            keptDuringAlert.push_back(offender.process);
        }
        return Response::invoke(c.action);
    });
    ASSERT_TRUE(server.ready());
    queue.processEvent(std::make_shared<Event>(encryptedFile("x", 9), otherProcess, 4));
    queue.processEvent(std::make_shared<Event>(encryptedFile("a", 1), goneWriter, 4));
    queue.processEvent(std::make_shared<Event>(encryptedFile("b", 2), firstProcess, 4));

    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "evil's processes are " + lock + "'ing files!");
    EXPECT_EQ(server.notifications()[0].body,
              escapeMarkup("proc: (" + std::to_string(first.pid()) + ") /tmp/x/evil\r\nsign:  unsigned\r\n\r\nfiles:\r\n " +
                           angle + " " + work.path() + "/a\r\n " + angle + " " + work.path() + "/b"));
    EXPECT_EQ(states.of(first.pid()), 'T');
    EXPECT_EQ(states.of(late.pid()), 'T');
    EXPECT_EQ(states.of(other.pid()), 'S');
    {
        std::lock_guard guard(keptLock);
        EXPECT_THAT(keptDuringAlert, testing::IsSupersetOf({firstProcess->identity(), lateProcess->identity()}))
            << "kept for a restart, each as an offender of its own";
    }
    EXPECT_THAT(log(), testing::HasSubstr("BRIGHTMOOR TIDEWALL?: /tmp/x/evil is quickly creating encrypted files in "
                                          "processes of its own\n"));
    const std::string goneFailure = " " + std::to_string(gone) + " (/tmp/x/evil), with " + std::to_string(ESRCH);
    EXPECT_THAT(log(), testing::HasSubstr("failed to suspend" + goneFailure));
    EXPECT_FALSE(firstProcess->wasReported || executable->isAlertPending);
    if (c.killed) {
        EXPECT_EQ(first.wait().signal, SIGKILL);
        EXPECT_EQ(late.wait().signal, SIGKILL);
        EXPECT_THAT(log(), testing::HasSubstr("failed to kill" + goneFailure));
        EXPECT_FALSE(executable->isApproved);
    } else {
        EXPECT_TRUE(waitForProcessState(first.pid(), 'S') && waitForProcessState(late.pid(), 'S'));
        EXPECT_TRUE(executable->isApproved);
        EXPECT_EQ(storedApprovals(), (StringDictionary{{"/tmp/x/evil", "/tmp/x/evil"}}));
    }
    EXPECT_EQ(processState(other.pid()), 'S');
}

TEST_F(AnalysisTest, TwoJobsCrossingTogetherGiveOneAlert)
{
    ChildProcess sleeper(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(sleeper.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    auto process = processFor(sleeper.pid(), binaryAt("/tmp/x/evil", 0));
    process->recordEncryptedFile(encryptedFile("first", 1), std::nullopt);
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    const auto second = std::make_shared<Event>(encryptedFile("second", 2), process, 4);
    const auto third = std::make_shared<Event>(encryptedFile("third", 3), process, 4);
    std::thread other([&] { queue.processEvent(third); });
    queue.processEvent(second);
    other.join();
    EXPECT_EQ(server.notifications().size(), 1u);
    EXPECT_TRUE(sleeper.hasEnded() || waitForGone(sleeper.pid()));
}

// One event that takes both the process and its untrusted ancestor over their thresholds is
// the process's own report: only the process is stopped and named.
TEST_F(AnalysisTest, ProcessHitWinsOverAncestorHit)
{
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess parent(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(writer.pid(), 'S') && waitForProcessState(parent.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    auto ancestor = processFor(parent.pid(), binaryAt("/tmp/x/evil-parent", 0));
    auto process = processFor(writer.pid(), binaryAt("/tmp/x/evil", 0));
    process->ancestors = {identifyProcess(parent.pid())};
    process->untrustedAncestor = ancestor;
    const std::string first = encryptedFile("first", 1);
    process->recordEncryptedFile(first, std::nullopt);
    ancestor->recordEncryptedFile(first, std::nullopt);

    auto event = std::make_shared<Event>(encryptedFile("second", 2), process, 4);
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    queue.processEvent(event);

    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "evil is " + lock + "'ing files!");
    EXPECT_FALSE(event->ancestorTriggered);
    EXPECT_TRUE(process->wasReported);
    EXPECT_FALSE(ancestor->wasReported);
    EXPECT_TRUE(waitForGone(writer.pid()));
    EXPECT_EQ(processState(parent.pid()), 'S');
}

// A process that cannot be stopped (the kernel refuses the signal, not a gone process) is not
// reported while it runs unstopped: the failure is logged and its next encrypted file tries
// again; once the stop goes through it is asked about.
TEST_F(AnalysisTest, AStopThatIsRefusedIsTriedAgainAtTheNextFile)
{
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(writer.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    std::vector<int> stops;
    services.signaller = [&stops](const platform::ProcessIdentity& process, int signal) {
        if (signal == SIGSTOP) {
            stops.push_back(signal);
            if (stops.size() == 1) {
                return EPERM;
            }
        }
        return platform::sendSignal(process, signal);
    };
    auto process = processFor(writer.pid(), binaryAt("/tmp/x/evil", 0));
    process->recordEncryptedFile(encryptedFile("first", 1), std::nullopt);
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);

    queue.processEvent(std::make_shared<Event>(encryptedFile("second", 2), process, 4));
    EXPECT_THAT(log(), testing::HasSubstr("failed to suspend " + std::to_string(writer.pid()) + " (/tmp/x/evil), with " +
                                   std::to_string(EPERM)));
    EXPECT_TRUE(server.notifications().empty());
    EXPECT_FALSE(process->wasReported);
    EXPECT_EQ(processState(writer.pid()), 'S');

    queue.processEvent(std::make_shared<Event>(encryptedFile("third", 3), process, 4));
    EXPECT_EQ(stops.size(), 2u);
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "evil is " + lock + "'ing files!");
    EXPECT_TRUE(waitForGone(writer.pid())) << "terminated";
}

// A program that execs another in place stays its author: after an untrusted image execs a
// package-verified one, the new record's untrusted ancestor is the image it replaced, so a
// file finished after the exec counts with one written before; it is stopped as a family of
// one, and no process it did not become is signalled. A trusted image's exec is no author.
TEST_F(AnalysisTest, AnExecInPlaceKeepsTheUntrustedAuthor)
{
    const std::string evil = copyOfProgram(work, "/usr/bin/dash", "evil-sh");
    for (const std::string& shell : {std::string("/usr/bin/dash"), evil}) {
        SCOPED_TRACE(shell);
        const bool untrusted = shell == evil;
        const std::string go = work.path() + "/go" + std::to_string(untrusted);
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        ChildProcess writer(ProgramRun{.arguments = {shell, "-c", "read x < " + go + "; exec /usr/bin/sleep 30"}});
        const std::int32_t pid = waitForProgram(shell, go);
        ASSERT_GT(pid, 0);
        ProcMonitor monitor;
        const auto announce = [&](const std::string& path) { return announceExec(monitor, pid, path); };
        const ProcessPtr before = announce(shell);
        ASSERT_TRUE(before->binary);
        EXPECT_EQ(trust_policy::trustsAncestor(before->binary.load().get()), !untrusted);
        std::ofstream(go) << "\n";
        ASSERT_TRUE(eventually([&] { return getProcessPath(pid) == "/usr/bin/sleep"; }, patience));
        const ProcessPtr after = announce("/usr/bin/sleep");
        ASSERT_TRUE(after->binary && after->binary->isApple);
        EXPECT_EQ(after->untrustedAncestor.load(), untrusted ? before : nullptr);
        if (!untrusted) {
            continue;
        }

        // A broken walk up the chain would reach only this bystander.
        ChildProcess bystander(ProgramRun{.arguments = {"/bin/sleep", "30"}});
        ASSERT_TRUE(waitForProcessState(bystander.pid(), 'S'));
        after->ancestors = {identifyProcess(bystander.pid())};
        before->recordEncryptedFile(encryptedFile("written-before", 1), std::nullopt);
        StatesDuringAlert states;
        UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
            states.note({pid}, {bystander.pid()});
            return Response::invoke("default");
        });
        ASSERT_TRUE(server.ready());
        Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
        const auto event = std::make_shared<Event>(encryptedFile("finished-after", 2), after, 4);
        EXPECT_TRUE(queue.shouldFullyProcess(event));
        queue.processEvent(event);

        ASSERT_EQ(server.notifications().size(), 1u);
        // One process, whatever it became: named as the untrusted image, not as a family.
        EXPECT_EQ(server.notifications()[0].summary, "evil-sh is " + lock + "'ing files!");
        EXPECT_THAT(server.notifications()[0].body, testing::StartsWith(escapeMarkup(
                                                        "proc: (" + std::to_string(pid) + ") " + evil + "\r\n")));
        EXPECT_EQ(states.of(pid), 'T');
        EXPECT_EQ(states.of(bystander.pid()), 'S');
        EXPECT_EQ(writer.wait().signal, SIGKILL);
        EXPECT_EQ(processState(bystander.pid()), 'S');
    }
}

// An untrusted image that becomes a packaged shell, which becomes the untrusted program again,
// which becomes a packaged tool: each image after the first has that first one as its author.
TEST_F(AnalysisTest, AChainOfExecsLeadsBackToTheFirstUntrustedImage)
{
    const std::string evil = copyOfProgram(work, "/usr/bin/dash", "evil-sh");
    std::vector<std::string> fifos;
    for (const char* name : {"first", "second", "third"}) {
        fifos.push_back(work.path() + "/" + name);
        ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    }
    // Each image waits for its fifo, then execs the next.
    ChildProcess writer(ProgramRun{
        .arguments = {evil, "-c",
                      "read x < " + fifos[0] + "; exec /usr/bin/dash -c 'read y < " + fifos[1] + "; exec " + evil +
                          " -c \"read z < " + fifos[2] + "; exec /usr/bin/sleep 30\"'"}});
    const std::int32_t pid = waitForProgram(evil, fifos[0]);
    ASSERT_GT(pid, 0);
    ProcMonitor monitor;
    const ProcessPtr untrusted = announceExec(monitor, pid, evil);
    ASSERT_TRUE(untrusted->binary && !trust_policy::trustsAncestor(untrusted->binary.load().get()));
    const std::pair<std::string, std::string> images[] = {
        {fifos[0], "/usr/bin/dash"}, {fifos[1], evil}, {fifos[2], "/usr/bin/sleep"}};
    for (const auto& [fifo, program] : images) {
        std::ofstream(fifo) << "\n";
        ASSERT_TRUE(eventually([&, &program = program] { return getProcessPath(pid) == program; }, patience)) << program;
        const ProcessPtr image = announceExec(monitor, pid, program);
        ASSERT_TRUE(image->binary) << program;
        EXPECT_EQ(image->untrustedAncestor.load(), untrusted) << program;
    }
}

class ExecInPlace : public AnalysisTest, public testing::WithParamInterface<const char*> {};

// An untrusted image that execs a packaged program with its files still open leaves their
// closes to that program, whose own record alone crosses the threshold: the earlier image is
// still the author. It is named, the process is stopped, and the answer reaches it ("Allow"
// approves the author, never the packaged program it became).
TEST_P(ExecInPlace, FilesClosedByTheProgramItBecameAreTheUntrustedImagesWork)
{
    const std::string action = GetParam();
    ChildProcess writer(ProgramRun{.arguments = {"/usr/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(writer.pid(), 'S'));
    auto before = processFor(writer.pid(), binaryAt("/tmp/x/encryptor", 0));
    auto after = processFor(writer.pid(), binaryAt("/usr/bin/true", apple));
    after->untrustedAncestor = before;
    StatesDuringAlert states;
    UserNotificationServer server(*bus, [&](const NotificationServer::Notification&) {
        states.note({writer.pid()}, {});
        return Response::invoke(action);
    });
    ASSERT_TRUE(server.ready());
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    for (const char* name : {"a", "b"}) {
        queue.processEvent(std::make_shared<Event>(encryptedFile(name, name[0]), after, 4));
    }

    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "encryptor is " + lock + "'ing files!");
    EXPECT_EQ(server.notifications()[0].body,
              escapeMarkup("proc: (" + std::to_string(writer.pid()) + ") /tmp/x/encryptor\r\nsign:  unsigned\r\n\r\n"
                           "files:\r\n " + angle + " " + work.path() + "/a\r\n " + angle + " " + work.path() + "/b"));
    EXPECT_EQ(states.of(writer.pid()), 'T');
    EXPECT_TRUE(before->wasReported);
    if (action == "default") {
        EXPECT_EQ(writer.wait().signal, SIGKILL);
        EXPECT_TRUE(storedApprovals().empty());
    } else {
        EXPECT_TRUE(waitForProcessState(writer.pid(), 'S'));
        EXPECT_EQ(storedApprovals(), (StringDictionary{{"/tmp/x/encryptor", "/tmp/x/encryptor"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ExecInPlace, testing::Values("default", "alternate"),
                         [](const auto& testCase) { return std::string(testCase.param) == "default" ? "terminate" : "allow"; });

// zip writes its archive under a temporary name and renames it into place: two events of one
// file, which count once; a second archive is a second file.
TEST_F(AnalysisTest, AFileRenamedIntoPlaceCountsOnceWhateverItsNames)
{
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(writer.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    auto process = processFor(writer.pid(), binaryAt("/tmp/x/evil", 0));
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    const auto eventOf = [&](const std::string& path, std::uint16_t kind) {
        auto event = std::make_shared<Event>(path, process, kind);
        event->file = platform::EventFile(open(path.c_str(), O_RDONLY | O_CLOEXEC), nullptr);
        EXPECT_TRUE(event->file);
        return event;
    };
    const std::string temporary = encryptedFile("zi8Kq2Lx", 1);
    queue.processEvent(eventOf(temporary, 4));
    fs::rename(temporary, work.path() + "/a.zip");
    queue.processEvent(eventOf(work.path() + "/a.zip", 3));
    EXPECT_TRUE(server.notifications().empty()) << "one file so far";
    EXPECT_EQ(processState(writer.pid()), 'S');

    queue.processEvent(eventOf(encryptedFile("b.zip", 2), 4));
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_THAT(server.notifications()[0].body,
                testing::EndsWith(escapeMarkup("files:\r\n " + angle + " " + work.path() + "/a.zip\r\n " + angle + " " +
                                               work.path() + "/b.zip")));
    EXPECT_EQ(writer.wait().signal, SIGKILL);
}

struct SmallFilesCase {
    const char* name;
    std::string (*contents)(int n); // the writer's n-th file, each under the writer rule's floor
    bool stopped;
};

class SmallFilesOfOneWriter : public AnalysisTest, public testing::WithParamInterface<SmallFilesCase> {};

// Each file under the writer rule's floor, which that rule passes over: a script leaving many
// 200-1000-byte ciphertexts is stopped on their bytes taken together; one writer's small
// plain files (configs, JSON, source) or small compressed ones are not.
TEST_P(SmallFilesOfOneWriter, AreJudgedOnTheirBytesTakenTogether)
{
    const SmallFilesCase& c = GetParam();
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(writer.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    auto process = processFor(writer.pid(), binaryAt("/tmp/x/evil", 0));
    {
        Queue queue(services);
        for (int n = 0; n < 30; ++n) {
            const std::string path = work.write("small" + std::to_string(n), c.contents(n));
            ASSERT_LT(fs::file_size(path), 1024u);
            auto event = std::make_shared<Event>(path, process, 4);
            event->file = platform::EventFile(open(path.c_str(), O_RDONLY | O_CLOEXEC), nullptr);
            queue.enqueue(event);
        }
    } // the queue finishes its events, and the question, before it goes
    if (c.stopped) {
        ASSERT_EQ(server.notifications().size(), 1u);
        EXPECT_EQ(server.notifications()[0].summary, "evil is " + lock + "'ing files!");
        EXPECT_EQ(writer.wait().signal, SIGKILL);
    } else {
        EXPECT_TRUE(server.notifications().empty());
        EXPECT_EQ(processState(writer.pid()), 'S');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallFilesOfOneWriter,
    testing::Values(
        SmallFilesCase{"ciphertexts",
                       [](int n) { return randomBytes(200 + static_cast<std::size_t>(n * 97 % 800), static_cast<std::uint64_t>(n)); },
                       true},
        SmallFilesCase{"plainFiles",
                       [](int n) {
                           const std::string k = std::to_string(n);
                           switch (n % 3) {
                           case 0: return "[profile " + k + "]\nname = user" + k + "\nautosave = true\ninterval = " + k + "0\n";
                           case 1: return R"({"id":)" + k + R"(,"title":"note )" + k + R"(","tags":["a","b"],"done":false})";
                           default: return "int f" + k + "(int x)\n{\n    return x * " + k + " + 1;\n}\n";
                           }
                       },
                       false},
        SmallFilesCase{"compressedFiles", [](int n) { return gzipOf(variedText(900, static_cast<unsigned>(n))); }, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class AlertLine : public AnalysisTest, public testing::WithParamInterface<bool> {};

// While A's alert is open: a backlog of A's events costs no thread (also when the filter lets
// them through), another writer's file is still tested, and a second offender B is suspended
// at once; B is asked about only after A's answer, and each answer reaches its own process.
TEST_P(AlertLine, OffendersAreSuspendedAtOnceAndAskedAboutInTurn)
{
    const bool filterPassesEverything = GetParam();
    ChildProcess sleeperA(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess sleeperB(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(sleeperA.pid(), 'S') && waitForProcessState(sleeperB.pid(), 'S'));
    UserNotificationServer server(*bus, NotificationServer::inTurn({}));
    ASSERT_TRUE(server.ready());
    auto a = processFor(sleeperA.pid(), binaryAt("/tmp/x/evil-a", 0));
    auto b = processFor(sleeperB.pid(), binaryAt("/tmp/x/evil-b", 0));
    auto bystander = processFor(999999, binaryAt("/tmp/x/other", 0));
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(encryptedFile("f" + std::to_string(i), static_cast<std::uint64_t>(i)));
    }
    std::unique_ptr<Queue> queue;
    if (filterPassesEverything) {
        queue = std::make_unique<Queue>([](const EventPtr&) { return true; },
                                        [&](const EventPtr& event) { queue->processEvent(event); }, services);
    } else {
        queue = std::make_unique<Queue>(services);
    }
    const WorkPool& pool = queue->workPool();

    queue->enqueue(std::make_shared<Event>(files[0], a, 4));
    queue->enqueue(std::make_shared<Event>(files[1], a, 4));
    ASSERT_TRUE(server.waitForNotifications(1, patience));
    EXPECT_EQ(processState(a->pid), 'T');
    for (int i = 0; i < 1000; ++i) {
        queue->enqueue(std::make_shared<Event>(files[static_cast<std::size_t>(i % 8)], a, 4));
    }
    queue->enqueue(std::make_shared<Event>(files[2], bystander, 4));
    ASSERT_TRUE(eventually([&] { return !bystander->encryptedFilePaths().empty(); }, patience));
    EXPECT_EQ(pool.waitingJobCount(), 1u) << "only the open alert's job waits";
    EXPECT_LE(pool.workerCount(), pool.maximumRunningJobs() + 1);

    queue->enqueue(std::make_shared<Event>(files[3], b, 4));
    queue->enqueue(std::make_shared<Event>(files[4], b, 4));
    EXPECT_TRUE(waitForProcessState(b->pid, 'T')) << "suspended while A's alert is open";
    EXPECT_TRUE(eventually([&] { return pool.waitingJobCount() == 2; }, patience));
    EXPECT_EQ(server.notifications().size(), 1u) << "B waits for its turn";
    EXPECT_LE(pool.workerCount(), pool.maximumRunningJobs() + 2);

    server.invokeAction(server.notifications()[0].id, "alternate");
    ASSERT_TRUE(server.waitForNotifications(2, patience));
    EXPECT_TRUE(waitForProcessState(a->pid, 'S')) << "A resumed";
    EXPECT_EQ(processState(b->pid), 'T');
    EXPECT_THAT(server.notifications()[1].body, testing::StartsWith("proc: (" + std::to_string(b->pid) + ") /tmp/x/evil-b"));
    server.invokeAction(server.notifications()[1].id, "default");
    EXPECT_TRUE(waitForGone(b->pid));
    EXPECT_EQ(processState(a->pid), 'S');
    queue.reset();
    EXPECT_TRUE(a->wasReported && b->wasReported);
    EXPECT_FALSE(a->isAlertPending || b->isAlertPending);
    EXPECT_EQ(server.notifications().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Filters, AlertLine, testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "passingEverything" : "ofTheDaemon"; });

// What an earlier run of the daemon left suspended: a family still stopped is asked about
// again and the answer reaches the whole chain; a process that is gone, or that runs again
// (no longer stopped), is neither asked about nor signalled, and leaves the list.
TEST_F(AnalysisTest, WhatAnEarlierRunLeftSuspendedIsAskedAboutAgain)
{
    const std::string evil = copyOfProgram(work, "/usr/bin/dash", "evil-sh");
    // The sleep's argument names the shell, so that no one else's sleep is taken for it.
    ChildProcess family(ProgramRun{.arguments = {evil, "-c", "/bin/sleep 1000$$ & wait"}, .beforeExec = [] { setpgid(0, 0); }});
    const std::int32_t child =
        waitForProgram(std::filesystem::canonical("/bin/sleep").string(), "1000" + std::to_string(family.pid()));
    ChildProcess running(ProgramRun{.arguments = {"/bin/sleep", "31"}});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(waitForProcessState(running.pid(), 'S'));
    ASSERT_EQ(kill(-family.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitForProcessState(child, 'T') && waitForProcessState(family.pid(), 'T'));
    const SuspendedProcesses kept = suspendedProcesses();
    ASSERT_TRUE(kept.save({{identifyProcess(child), {identifyProcess(family.pid())}, {work.path() + "/a.doc"}},
                           {identifyProcess(pidOfEndedProcess()), {}, {}},
                           {identifyProcess(running.pid()), {}, {}}}));

    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("default")}));
    ASSERT_TRUE(server.ready());
    {
        ProcMonitor monitor;
        Queue queue(services);
        queue.askAgainAboutSuspended(monitor);
        ASSERT_TRUE(server.waitForNotifications(1, patience));
    }
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, "evil-sh's kids are " + lock + "'ing files!");
    EXPECT_EQ(server.notifications()[0].body,
              escapeMarkup("proc: (" + std::to_string(family.pid()) + ") " + evil + "\r\nsign:  unsigned\r\n\r\nfiles:\r\n " +
                           angle + " " + work.path() + "/a.doc"));
    EXPECT_EQ(family.wait().signal, SIGKILL);
    EXPECT_TRUE(waitForGone(child));
    EXPECT_EQ(processState(running.pid()), 'S');
    EXPECT_TRUE(kept.load().empty()) << "answered, and the others dropped";
    kill(-family.pid(), SIGKILL);
}

struct AlertTextCase {
    const char* name;
    bool family;
    const char* path;
    int files;
    const char* header;
    const char* filesPart; // the message after "files:"; %1 and %2 stand for the paths
};

class AlertText : public AnalysisTest, public testing::WithParamInterface<AlertTextCase> {};

TEST_P(AlertText, HeaderAndAtMostTwoFiles)
{
    const AlertTextCase& c = GetParam();
    UserNotificationServer server(*bus, NotificationServer::inTurn({Response::invoke("alternate")}));
    ASSERT_TRUE(server.ready());
    auto process = processFor(812, binaryAt(c.family ? "/usr/bin/zip" : c.path, c.family ? apple : 0u));
    auto subject = process;
    if (c.family) {
        subject = processFor(640, binaryAt(c.path, 0));
        process->untrustedAncestor = subject;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < c.files; ++i) {
        paths.push_back("/home/a/" + std::to_string(i) + ".doc");
        subject->recordEncryptedFile(paths.back(), std::nullopt);
    }
    auto event = std::make_shared<Event>("/home/a/0.doc", process, 4);
    event->ancestorTriggered = c.family;
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    EXPECT_EQ(queue.alertUser(event), 1u);
    ASSERT_EQ(server.notifications().size(), 1u);
    EXPECT_EQ(server.notifications()[0].summary, std::string(c.header));
    std::string filesPart = c.filesPart;
    for (std::size_t i = 0; i < std::min<std::size_t>(2, paths.size()); ++i) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on "%" + std::to_string(...) here.
        std::string mark = "%";
        mark += std::to_string(i + 1);
        filesPart.replace(filesPart.find(mark), mark.size(), paths[i]);
    }
    EXPECT_EQ(server.notifications()[0].body, escapeMarkup("proc: (" + std::to_string(subject->pid) + ") " +
                                                           c.path + "\r\nsign:  unsigned\r\n\r\nfiles:" + filesPart));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertText,
    testing::Values(AlertTextCase{"processOneFile", false, "/tmp/x/evil", 1, "evil is \xF0\x9F\x94\x92'ing files!",
                                  "\r\n \xE2\x80\xBA %1"},
                    AlertTextCase{"processFiveFiles", false, "/tmp/x/evil", 5, "evil is \xF0\x9F\x94\x92'ing files!",
                                  "\r\n \xE2\x80\xBA %1\r\n \xE2\x80\xBA %2"},
                    AlertTextCase{"familyNoFileLeft", true, "/Applications/Bad.app/Contents/MacOS/Bad", 0,
                                  "Bad's kids are \xF0\x9F\x94\x92'ing files!", ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A family walk that meets the first process or the daemon itself only logs the refusal and
// goes on; probing with signal 0 shows it without disturbing anything.
TEST_F(AnalysisTest, SignalsAreNeverSentToInitOrTheDaemon)
{
    ChildProcess sleeper(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess starter(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(sleeper.pid(), 'S') && waitForProcessState(starter.pid(), 'S'));
    auto process = processFor(sleeper.pid(), binaryAt("/tmp/x/evil", 0));
    process->ancestors = {identifyProcess(getpid()), identifyProcess(1), identifyProcess(starter.pid())};
    process->untrustedAncestor = processFor(starter.pid(), binaryAt("/tmp/x/evil-sh", 0));
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    queue.responder().sendSignalToAll(std::make_shared<Event>("/home/a/0.doc", process, 4), 0);
    EXPECT_THAT(log(), testing::HasSubstr("failed to 0 child " + std::to_string(getpid()) + " (errno: 1)"));
    EXPECT_THAT(log(), testing::HasSubstr("failed to 0 child 1 (errno: 1)"));
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("child " + std::to_string(sleeper.pid()))));
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("child " + std::to_string(starter.pid()))));
}

// A process whose chain no longer leads to its untrusted ancestor (that program handed it on
// and went, or it was adopted): the family is the process and that ancestor, and nobody in the
// chain it has now is stopped with them.
TEST_F(AnalysisTest, AFamilyWhoseChainWasCutStopsOnlyTheProcessAndItsUntrustedAncestor)
{
    ChildProcess writer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess adopter(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ChildProcess starter(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    for (const ChildProcess* child : {&writer, &adopter, &starter}) {
        ASSERT_TRUE(waitForProcessState(child->pid(), 'S'));
    }
    auto process = processFor(writer.pid(), binaryAt("/tmp/x/helper", 0));
    process->ancestors = {identifyProcess(adopter.pid()), identifyProcess(1)};
    process->untrustedAncestor = processFor(starter.pid(), binaryAt("/tmp/x/evil", 0));
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);
    queue.responder().sendSignalToAll(std::make_shared<Event>("/home/a/0.doc", process, 4), SIGSTOP);
    EXPECT_TRUE(waitForProcessState(writer.pid(), 'T'));
    EXPECT_TRUE(waitForProcessState(starter.pid(), 'T'));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(processState(adopter.pid()), 'S');
    EXPECT_THAT(log(), testing::Not(testing::HasSubstr("failed to " + std::to_string(SIGSTOP) + " child 1 ")));
}

TEST_F(AnalysisTest, ResponseFailures)
{
    const pid_t gone = pidOfEndedProcess();
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {}, services);

    // "Allow" for a process that is gone: approved in memory only.
    auto process = processFor(gone, binaryAt("/tmp/x/evil", 0));
    queue.responder().processResponse(std::make_shared<Event>("/home/a/0.doc", process, 4), 1);
    EXPECT_TRUE(process->binary->isApproved);
    EXPECT_TRUE(storedApprovals().empty());
    EXPECT_THAT(log(), testing::HasSubstr("failed to resume " + std::to_string(gone) + " (/tmp/x/evil), with " +
                                          std::to_string(ESRCH)));

    // "Terminate" for a family whose untrusted head is gone: the family below it, stopped
    // with it, still gets the answer.
    ChildProcess child(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(child.pid(), 'S'));
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitForProcessState(child.pid(), 'T'));
    auto stopped = processFor(child.pid(), binaryAt("/usr/bin/sleep", apple));
    stopped->untrustedAncestor = processFor(gone, binaryAt("/tmp/x/evil-sh", 0));
    stopped->ancestors = {identifyProcess(gone)};
    auto event = std::make_shared<Event>("/home/a/0.doc", stopped, 4);
    event->ancestorTriggered = true;
    queue.responder().processResponse(event, 0);
    EXPECT_EQ(child.wait().signal, SIGKILL);
    EXPECT_THAT(log(), testing::HasSubstr("failed to kill " + std::to_string(gone) + " (/tmp/x/evil-sh), with " +
                                          std::to_string(ESRCH)));

    // The offender ended and its pid went to a new process before the answer (the record's
    // start time is the earlier process's): the new one is neither killed nor resumed.
    ChildProcess newcomer(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(newcomer.pid(), 'S'));
    ASSERT_EQ(kill(newcomer.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitForProcessState(newcomer.pid(), 'T'));
    auto earlier = processFor(newcomer.pid(), binaryAt("/tmp/x/evil", 0));
    *earlier->startTime -= 1;
    queue.responder().processResponse(std::make_shared<Event>("/home/a/0.doc", earlier, 4), 0);
    queue.responder().processResponse(std::make_shared<Event>("/home/a/0.doc", earlier, 4), 1);
    EXPECT_EQ(processState(newcomer.pid()), 'T');
    const std::string pidText = std::to_string(newcomer.pid());
    EXPECT_THAT(log(), testing::HasSubstr("failed to kill " + pidText + " (/tmp/x/evil), with " + std::to_string(ESRCH)));
    EXPECT_THAT(log(), testing::HasSubstr("failed to resume " + pidText + " (/tmp/x/evil), with " + std::to_string(ESRCH)));
}

} // namespace
