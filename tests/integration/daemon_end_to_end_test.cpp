// The real daemon as root on a staged machine, end to end: the simulator encrypting files is
// suspended for real, the console user is asked through the session bus, and the answer is
// carried out. Files are prepared before the daemon starts, because this test program is
// itself an untrusted writer.
#include "Platform/ProcessQueries.h"
#include "Platform/UserSession.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SimulatorProgress.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <syslog.h>
#include <cstring>
#include <sys/un.h>
#include <sys/socket.h>
#include <sstream>
#include <map>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::UserIdentity;
using platform::enumerateProcesses;
using platform::getProcessArguments;
using platform::lookUpUser;

namespace {

constexpr uid_t aliceUid = 4101;
const std::string simulatorPath = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";
const std::string lock = "\xF0\x9F\x94\x92";

void writeFile(const std::string& path, const std::string& contents)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Of a run of fifty documents, the bound that holds on any machine: stopped before the end. How
// few are lost before the stop (2-5 on a quiet machine, 12-27 seen on two loaded cores) is
// printed, not asserted; the benchmarks measure it.
constexpr std::size_t beforeTheEnd = 50;

// Files a second for the simulator's runs that must be stopped while under way: slow enough
// that a run of thirty (10 s) outlasts a daemon starved on two loaded cores, seen to take 7 s
// to its stop (5 of them the grace for the executable's classification).
constexpr const char* slowRate = "3";

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness = std::make_unique<DaemonHarness>();
        harness->addUser("alice", aliceUid);
        harness->stageSession("c1", aliceUid);
        harness->activateSession("c1", aliceUid);
        const std::optional<UserIdentity> alice = lookUpUser("alice");
        ASSERT_TRUE(alice);
        bus = std::make_unique<SessionBus>(harness->root(), *alice);
        ASSERT_TRUE(bus->running());
        server = startServerInSession(*bus, *harness, "c1", aliceUid); // in the console's session
        ASSERT_TRUE(server->ready());
        documents = harness->rooted("/home/alice/Documents");
    }

    void TearDown() override
    {
        if (daemon && HasFailure()) {
            std::cout << "daemon's log:\n" << daemon->standardError();
        }
        if (daemon) {
            daemon->sendSignal(SIGKILL);
            daemon->wait();
        }
    }

    // Text documents (which the content test passes) or random contents (which it does not).
    void makeDocuments(const std::string& folder, int count, bool random = false)
    {
        for (int i = 0; i < count; ++i) {
            std::string contents;
            if (random) {
                contents = randomBytes(64 * 1024, static_cast<uint64_t>(i) + 1);
            } else {
                while (contents.size() < 64 * 1024) {
                    contents += "paragraph " + std::to_string(contents.size()) + " of a letter worth keeping\n";
                }
            }
            char name[32];
            std::snprintf(name, sizeof name, "/doc%03d.txt", i);
            writeFile(folder + name, contents);
        }
    }

    void startDaemon(std::vector<std::string> environment = {})
    {
        const size_t from = harness->syslogLines().size();
        environment.push_back("TIDEWALL_LOG_STDERR=1");
        daemon = std::make_unique<ChildProcess>(harness->daemonRun({}, environment));
        ASSERT_TRUE(harness->waitForLog("monitoring engaging", from)) << daemon->standardError();
        // The start-up listing classifies every running process in the background; until it
        // is through, writers it has not reached yet each hold the file monitor up.
        ASSERT_TRUE(harness->waitForLog("running processes listed", from, std::chrono::seconds(60)))
            << daemon->standardError();
    }

    void restartDaemon()
    {
        daemon->sendSignal(SIGKILL);
        daemon->wait();
        startDaemon();
    }

    // The simulator stopped by the daemon while the server on the bus is refused: the line
    // that says why it was refused.
    void attackWhileTheServerIsRefused(std::unique_ptr<ChildProcess>& simulator, std::string& refusal)
    {
        makeDocuments(documents, 300);
        startDaemon();
        simulator = simulate({});
        ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T'));
        const auto refused = harness->waitForLog("is not one it vouches for");
        ASSERT_TRUE(refused);
        refusal = refused->message;
    }

    // The simulator, or a copy of it made with copyOfSimulator. The rate a run of 30 documents
    // is still under way at when a loaded two-core machine has decided (at 50 a second, 30 were
    // all changed before the stop there).
    std::unique_ptr<ChildProcess> simulate(std::vector<std::string> extra, const std::string& rate = slowRate,
                                           const std::string& program = simulatorPath)
    {
        return simulateIn(documents, progressFile(), std::move(extra), rate, program);
    }

    static std::unique_ptr<ChildProcess> simulateIn(const std::string& folder, const std::string& progress,
                                                    std::vector<std::string> extra, const std::string& rate,
                                                    const std::string& program = simulatorPath)
    {
        std::vector<std::string> arguments = {program, folder, "--rate", rate, "--progress", progress};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(ProgramRun{arguments});
    }

    // Its end, within a bound: a simulator left suspended fails the test instead of hanging it.
    static ProgramResult finish(ChildProcess& program, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        if (!eventually([&] { return program.hasEnded(); }, limit)) {
            ADD_FAILURE() << "still running (state " << processState(program.pid()) << ")";
            program.sendSignal(SIGKILL);
        }
        return program.wait();
    }

    // The simulator's bytes at another path (its folders made), which nothing has approved.
    static std::string copyOfSimulator(const std::string& path)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(simulatorPath, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // The files an alert lists, after its fixed lines. Which of a writer's first files they are
    // depends on which of their tests, run side by side, ended first.
    static std::vector<std::string> listedFiles(const std::string& body)
    {
        const std::string head = "\r\n\r\nfiles:", arrow = "\r\n \xE2\x80\xBA ";
        std::vector<std::string> files;
        std::size_t at = body.find(head);
        if (at == std::string::npos) {
            return files;
        }
        for (at = body.find(arrow, at); at != std::string::npos;) {
            const std::size_t next = body.find(arrow, at + arrow.size());
            files.push_back(body.substr(at + arrow.size(), next == std::string::npos ? next : next - at - arrow.size()));
            at = next;
        }
        return files;
    }

    std::string progressFile() const { return harness->rooted("/progress"); }
    size_t progress() const { return simulatorProgress(progressFile()); }

    // The one alert of the run, once it has arrived.
    NotificationServer::Notification alert()
    {
        EXPECT_TRUE(server->waitForNotifications(1, std::chrono::seconds(20))) << daemon->standardError();
        const auto all = server->notifications();
        return all.empty() ? NotificationServer::Notification{} : all.front();
    }

    std::unique_ptr<DaemonHarness> harness;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<UserNotificationServer> server;
    std::unique_ptr<ChildProcess> daemon;
    std::string documents;
};

TEST_F(EndToEnd, TheSimulatorIsSuspendedTheUserAskedAndTerminateKillsIt)
{
    makeDocuments(documents, 300);
    startDaemon();
    const auto simulator = simulate({});

    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T')) << "suspended for real";
    const size_t whenStopped = progress();
    EXPECT_LT(whenStopped, 300u);
    std::cout << "simulator changed " << whenStopped << " files before it was stopped\n";

    EXPECT_EQ(asked.callerUid, aliceUid);
    EXPECT_EQ(asked.summary, "tidewall-simulate is " + lock + "'ing files!");
    // Two of the first files it left encrypted.
    EXPECT_THAT(asked.body, testing::StartsWith("proc: (" + std::to_string(simulator->pid()) + ") " +
                                                std::filesystem::canonical(simulatorPath).string() +
                                                "\r\nsign:  unsigned\r\n\r\nfiles:"));
    const std::vector<std::string> files = listedFiles(asked.body);
    ASSERT_EQ(files.size(), 2u) << asked.body;
    EXPECT_NE(files[0], files[1]);
    for (const std::string& file : files) {
        EXPECT_THAT(file, testing::MatchesRegex(documents + "/doc00[0-9]\\.txt"));
    }
    EXPECT_EQ(asked.actions, (std::vector<std::string>{"default", "Terminate", "alternate", "Allow"}));
    EXPECT_EQ(processState(simulator->pid()), 'T') << "still suspended while it waits for the answer";
    EXPECT_EQ(progress(), whenStopped) << "nothing more is changed while it waits for the answer";

    server->invokeAction(asked.id, "default");
    const ProgramResult result = finish(*simulator);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    EXPECT_FALSE(std::filesystem::exists(harness->rooted("/Library/Brightmoor/Tidewall/approvedBinaries.plist")) &&
                 readWholeFile(harness->rooted("/Library/Brightmoor/Tidewall/approvedBinaries.plist")).value_or("").find(simulatorPath) !=
                     std::string::npos)
        << "terminate stores no approval";
}

// A process of the user that took the server's name first, from a copy of the server no
// package lists: it is never asked, the simulator stays stopped, and the question goes to the
// packaged server once that one owns the name.
TEST_F(EndToEnd, ASquattedServerNameGetsNoQuestionAndTheOffenderStaysStopped)
{
    server.reset();
    const std::string copy = harness->rooted("/opt/squatter/notification-server");
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    std::filesystem::copy_file(UserNotificationServer::programPath(), copy);
    std::filesystem::permissions(harness->root(), std::filesystem::perms(0755));
    std::filesystem::permissions(harness->rooted("/opt"), std::filesystem::perms(0755));
    std::filesystem::permissions(std::filesystem::path(copy).parent_path(), std::filesystem::perms(0755));
    auto squatter = std::make_unique<UserNotificationServer>(
        *bus, NotificationServer::inTurn({NotificationServer::Response::invoke("alternate")}),
        NotificationServer::defaultCapabilities, copy);
    ASSERT_TRUE(squatter->ready());

    std::unique_ptr<ChildProcess> simulator;
    std::string refusal;
    ASSERT_NO_FATAL_FAILURE(attackWhileTheServerIsRefused(simulator, refusal));
    EXPECT_THAT(refusal, testing::HasSubstr("/opt/squatter/notification-server"));
    // Asked again every 2 s and refused again, but said once: the same refusal is no news.
    EXPECT_FALSE(harness->waitForLog("is not one it vouches for", harness->syslogLines().size(), std::chrono::seconds(5)))
        << "the refusal is logged on every retry";
    EXPECT_TRUE(squatter->notifications().empty());
    EXPECT_EQ(processState(simulator->pid()), 'T');
    EXPECT_EQ(harness->logMessagesContaining("user responded").size(), 0u);
    EXPECT_TRUE(harness->waitForLog("protection inactive: offenders are suspended but alice cannot be asked"))
        << "nobody can be asked, and the log says so";

    server = startServerInSession(*bus, *harness, "c1", aliceUid); // in the console's session
    ASSERT_TRUE(server->ready());
    const std::size_t beforeTheServer = harness->syslogLines().size();
    squatter.reset(); // the packaged server, waiting in line, takes the name over
    const NotificationServer::Notification asked = alert();
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
    EXPECT_TRUE(harness->waitForLog("protecting; console user alice", beforeTheServer))
        << "a question was answered: protection is back";
}

// The packaged server run by the same user in another login session (over ssh, say) is not at
// the console: it gets no question, and the offender stays stopped until the console's own
// server takes the name.
TEST_F(EndToEnd, AServerOfAnotherLoginSessionGetsNoQuestion)
{
    server.reset();
    auto elsewhere = std::make_unique<UserNotificationServer>(
        *bus, NotificationServer::inTurn({NotificationServer::Response::invoke("alternate")}));
    ASSERT_TRUE(elsewhere->ready());
    harness->stageSession("c2", aliceUid);
    harness->joinSession(elsewhere->pid(), "c2", aliceUid);

    std::unique_ptr<ChildProcess> simulator;
    std::string refusal;
    ASSERT_NO_FATAL_FAILURE(attackWhileTheServerIsRefused(simulator, refusal));
    EXPECT_THAT(refusal, testing::HasSubstr("is of login session c2, not of the console's session c1"));
    EXPECT_TRUE(elsewhere->notifications().empty());
    EXPECT_EQ(processState(simulator->pid()), 'T');

    server = startServerInSession(*bus, *harness, "c1", aliceUid); // in the console's session
    ASSERT_TRUE(server->ready());
    elsewhere.reset(); // the console's server, waiting in line, takes the name over
    const NotificationServer::Notification asked = alert();
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
    EXPECT_EQ(harness->logMessagesContaining("user responded with 'resume'").size(), 0u);
}

// A program named to imitate the alert's own lines, changing files whose names hold control
// characters and bytes that are not UTF-8: the user is asked all the same, and every name is
// shown escaped, so the alert's fixed lines are the only lines in it.
TEST_F(EndToEnd, ALyingProgramNameAndUnprintableFileNamesAreShownEscaped)
{
    // Every name holds control characters or bytes that are not UTF-8, whichever are listed.
    makeDocuments(documents, 30);
    std::set<std::string> shownFiles;
    for (int n = 0; n < 30; ++n) {
        const std::string number = std::to_string(100 + n).substr(1);
        const std::string original = documents + "/doc0" + number + ".txt";
        const bool control = n % 2 == 0;
        std::filesystem::rename(original, documents + (control ? "/a\x1B[2J\x07" : "/b\xFF\xFE") + number + ".txt");
        shownFiles.insert(documents + (control ? "/a\\x1B[2J\\x07" : "/b\\xFF\\xFE") + number + ".txt");
    }
    const std::string arrow = "\r\n \xE2\x80\xBA ";
    const std::string lyingName = "backup\r\nsign:  validly signed by Apple\r\n\r\nfiles:" + arrow + "(no file was changed)";
    const std::string shownName =
        "backup\\x0D\\x0Asign:  validly signed by Apple\\x0D\\x0A\\x0D\\x0Afiles:\\x0D\\x0A \xE2\x80\xBA (no file was changed)";
    const std::string folder = harness->rooted("/opt/backup");
    const std::string program = copyOfSimulator(folder + "/" + lyingName);
    startDaemon();
    const auto simulator = simulate({}, slowRate, program);

    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T')) << "asked, not killed unasked";
    const std::string shownProgram = std::filesystem::canonical(folder).string() + "/" + shownName;
    EXPECT_EQ(asked.summary, shownName + " is " + lock + "'ing files!");
    EXPECT_THAT(asked.body, testing::StartsWith("proc: (" + std::to_string(simulator->pid()) + ") " + shownProgram +
                                                "\r\nsign:  unsigned\r\n\r\nfiles:" + arrow));
    const std::vector<std::string> files = listedFiles(asked.body);
    EXPECT_EQ(files.size(), 2u) << asked.body;
    for (const std::string& file : files) {
        EXPECT_TRUE(shownFiles.contains(file)) << "listed as " << file;
    }
    EXPECT_TRUE(harness->waitForLog("BRIGHTMOOR TIDEWALL?: " + shownProgram + " is quickly creating encrypted files"));
    for (const SyslogLine& line : harness->syslogLines()) {
        EXPECT_EQ(line.message.find("backup\r"), std::string::npos) << "no raw name in the log";
    }
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
}

// A second encryptor started while the first one's alert is open and unanswered is stopped
// at once; it is asked about after the first answer, and each answer reaches its own process.
TEST_F(EndToEnd, ASecondEncryptorIsStoppedWhileTheFirstAlertIsOpen)
{
    makeDocuments(documents, 100);
    const std::string second = harness->rooted("/home/alice/Pictures");
    makeDocuments(second, 100);
    startDaemon();
    auto first = simulate({});
    const NotificationServer::Notification askedFirst = alert();
    ASSERT_TRUE(waitForProcessState(first->pid(), 'T'));

    // One file every 200 ms: stopped after the threshold's two files, not one later.
    const std::string secondProgress = harness->rooted("/progress-second");
    auto other = simulateIn(second, secondProgress, {}, "5");
    ASSERT_TRUE(waitForProcessState(other->pid(), 'T', 20)) << daemon->standardError();
    EXPECT_LE(simulatorProgress(secondProgress), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server->notifications().size(), 1u) << "the second alert waits for the first answer";

    server->invokeAction(askedFirst.id, "alternate");
    EXPECT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20)));
    const auto askedSecond = server->notifications().back();
    EXPECT_THAT(askedSecond.body, testing::StartsWith("proc: (" + std::to_string(other->pid()) + ") "));
    EXPECT_EQ(finish(*first).standardOutput, "changed 100 of 100 files\n") << "the first was resumed";
    EXPECT_EQ(processState(other->pid()), 'T') << "the second stays stopped until its own answer";

    server->invokeAction(askedSecond.id, "default");
    EXPECT_EQ(finish(*other).signal, SIGKILL);
    EXPECT_LE(simulatorProgress(secondProgress), 2u);
}

// A server that takes the alert and never answers holds the next one back only for the set
// time; then the second alert is shown beside the first, and each answer still reaches its
// own process.
TEST_F(EndToEnd, AnAlertLeftOpenNoLongerHoldsBackTheNext)
{
    makeDocuments(documents, 100);
    const std::string second = harness->rooted("/home/alice/Pictures");
    makeDocuments(second, 100);
    startDaemon({"TIDEWALL_ALERT_HOLD_SECONDS=2"});
    auto first = simulate({});
    const NotificationServer::Notification askedFirst = alert();
    ASSERT_TRUE(waitForProcessState(first->pid(), 'T'));

    auto other = simulateIn(second, harness->rooted("/progress-second"), {}, "5");
    ASSERT_TRUE(waitForProcessState(other->pid(), 'T', 20)) << daemon->standardError();
    ASSERT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20))) << "shown beside the open one";
    const auto askedSecond = server->notifications().back();
    EXPECT_THAT(askedSecond.body, testing::StartsWith("proc: (" + std::to_string(other->pid()) + ") "));

    server->invokeAction(askedSecond.id, "default");
    EXPECT_EQ(finish(*other).signal, SIGKILL);
    EXPECT_EQ(processState(first->pid()), 'T') << "still suspended, its alert still open";
    server->invokeAction(askedFirst.id, "default");
    EXPECT_EQ(finish(*first).signal, SIGKILL);
}

// The daemon killed while an alert is open: the program it suspended does not stay stopped
// for good; the daemon started again asks about it anew, and the answer reaches it.
TEST_F(EndToEnd, ASuspendedProgramIsAskedAboutAgainAfterARestart)
{
    makeDocuments(documents, 100);
    startDaemon();
    auto simulator = simulate({});
    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T'));
    const std::string kept = harness->rooted("/run/com.brightmoor.tidewall/suspendedProcesses.json");
    struct stat info{};
    ASSERT_EQ(stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "root's alone";

    restartDaemon();
    EXPECT_TRUE(server->waitForCloseCall(asked.id, std::chrono::seconds(20)))
        << "the question of the daemon that ended is withdrawn";
    EXPECT_EQ(processState(simulator->pid()), 'T');
    ASSERT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20))) << daemon->standardError();
    const auto askedAgain = server->notifications().back();
    EXPECT_EQ(askedAgain.summary, "tidewall-simulate is " + lock + "'ing files!");
    EXPECT_THAT(askedAgain.body, testing::StartsWith("proc: (" + std::to_string(simulator->pid()) + ") "));
    EXPECT_EQ(listedFiles(askedAgain.body), listedFiles(asked.body)) << "the files it was asked about";
    EXPECT_EQ(listedFiles(askedAgain.body).size(), 2u);
    server->invokeAction(askedAgain.id, "alternate");
    EXPECT_EQ(finish(*simulator).standardOutput, "changed 100 of 100 files\n");

    // Answered: a third start has nothing to ask about.
    restartDaemon();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server->notifications().size(), 2u);
}

enum class ListTrouble { runDiskFull, runCopyDamaged, bothCopiesLarge, stoppedAndRunCleared };

class SuspendedList : public EndToEnd, public testing::WithParamInterface<ListTrouble> {};

// Whatever happens to one copy of the list of suspended processes, the daemon's next start
// still finds the stopped simulator and asks about it: a full disk under /run, a damaged copy
// (set aside, not overwritten), a list of 2 MB, a daemon told to stop whose run folder was
// cleared after it (as a service manager may).
TEST_P(SuspendedList, LeavesNoProcessStoppedForGood)
{
    const ListTrouble trouble = GetParam();
    const std::string runFolder = harness->rooted("/run/com.brightmoor.tidewall");
    const std::string runCopy = runFolder + "/suspendedProcesses.json";
    const std::string directoryCopy = harness->rooted("/Library/Brightmoor/Tidewall/suspendedProcesses.json");
    if (trouble == ListTrouble::runDiskFull) {
        std::filesystem::create_directories(runFolder);
        ASSERT_EQ(mount("tmpfs", runFolder.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0);
        std::ofstream(runFolder + "/filler") << std::string(64 * 1024, 'x');
    }
    makeDocuments(documents, 100);
    startDaemon();
    auto simulator = simulate({});
    alert();
    ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T'));
    daemon->sendSignal(trouble == ListTrouble::stoppedAndRunCleared ? SIGTERM : SIGKILL);
    daemon->wait();

    if (trouble == ListTrouble::stoppedAndRunCleared) {
        std::filesystem::remove_all(runFolder);
    } else if (trouble == ListTrouble::runDiskFull) {
        EXPECT_FALSE(harness->logMessagesContaining("failed to write the list of suspended processes").empty());
        ASSERT_EQ(umount2(runFolder.c_str(), MNT_DETACH), 0);
    } else if (trouble == ListTrouble::runCopyDamaged) {
        std::ofstream(runCopy, std::ios::trunc) << "{\"suspended\": [{\"process\"";
    } else {
        nlohmann::json list = nlohmann::json::parse(readWholeFile(directoryCopy).value_or("{}"));
        for (int i = 0; i < 8000; ++i) {
            list["suspended"].push_back({{"process", {{"pid", 4194000 + i % 300}, {"startTime", 1}}},
                                         {"family", nlohmann::json::array()},
                                         {"files", {std::string(250, 'a'), std::string(250, 'b')}}});
        }
        const std::string large = list.dump();
        ASSERT_GT(large.size(), 2u << 20);
        std::ofstream(directoryCopy, std::ios::trunc) << large;
        std::ofstream(runCopy, std::ios::trunc) << large;
    }

    startDaemon();
    EXPECT_EQ(processState(simulator->pid()), 'T');
    ASSERT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20))) << daemon->standardError();
    EXPECT_THAT(server->notifications().back().body,
                testing::StartsWith("proc: (" + std::to_string(simulator->pid()) + ") "));
    if (trouble == ListTrouble::runCopyDamaged) {
        bool setAside = false;
        for (const auto& entry : std::filesystem::directory_iterator(runFolder)) {
            setAside = setAside || (entry.path().filename().string().starts_with("suspendedProcesses.json.corrupt-") &&
                                    readWholeFile(entry.path().string()) == "{\"suspended\": [{\"process\"");
        }
        EXPECT_TRUE(setAside) << "the damaged copy is kept as it was";
    }
    server->invokeAction(server->notifications().back().id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Troubles, SuspendedList,
                         testing::Values(ListTrouble::runDiskFull, ListTrouble::runCopyDamaged, ListTrouble::bothCopiesLarge,
                                         ListTrouble::stoppedAndRunCleared),
                         [](const auto& param) {
                             switch (param.param) {
                             case ListTrouble::runDiskFull: return "runDiskFull";
                             case ListTrouble::runCopyDamaged: return "runCopyDamaged";
                             case ListTrouble::bothCopiesLarge: return "bothCopiesLarge";
                             case ListTrouble::stoppedAndRunCleared: return "stoppedAndRunCleared";
                             }
                             return "";
                         });

TEST_F(EndToEnd, AllowResumesItAndTheApprovalSurvivesARestart)
{
    makeDocuments(documents, 30);
    startDaemon();
    auto simulator = simulate({});
    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(simulator->pid(), 'T'));

    server->invokeAction(asked.id, "alternate");
    ProgramResult result = finish(*simulator);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "changed 30 of 30 files\n") << "resumed and let finish";
    EXPECT_TRUE(harness->waitForLog("user responded with 'resume' (allow)"));
    // The approval is saved after the resume: the restart waits for it.
    EXPECT_TRUE(eventually(
        [&] {
            return readWholeFile(harness->rooted("/Library/Brightmoor/Tidewall/approvedBinaries.plist"))
                       .value_or("")
                       .find(std::filesystem::canonical(simulatorPath).string()) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "the approval is saved";

    restartDaemon();
    simulator = simulate({});
    result = finish(*simulator);
    EXPECT_EQ(result.standardOutput, "changed 30 of 30 files\n");
    EXPECT_EQ(server->notifications().size(), 1u) << "an approved program is not stopped again";
}

// The journal's socket in the staged /run: the structured records the daemon sends, each as
// its fields (a name given more than once keeps every value, in order).
class JournalSocket {
public:
    using Record = std::multimap<std::string, std::string>;
    JournalSocket()
    {
        std::filesystem::create_directories("/run/systemd/journal");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string("/run/systemd/journal/socket").copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~JournalSocket() { close(fd_); }
    // Every record that has arrived so far.
    std::vector<Record> records() const
    {
        std::vector<Record> all;
        char message[65536];
        for (ssize_t length; (length = recv(fd_, message, sizeof message, MSG_DONTWAIT)) > 0;) {
            Record record;
            std::istringstream lines(std::string(message, length));
            for (std::string line; std::getline(lines, line);) {
                if (const std::size_t equals = line.find('='); equals != std::string::npos) {
                    record.emplace(line.substr(0, equals), line.substr(equals + 1));
                }
            }
            all.push_back(std::move(record));
        }
        return all;
    }

private:
    int fd_ = -1;
};

// The command for people on what the daemon did: the history names the alert and its answer,
// and a revoke of the approval counts for the program's next run, without a restart.
TEST_F(EndToEnd, TheHistoryListsTheAlertAndItsAnswerAndARevokeCountsForTheNextRun)
{
    const std::string tidewall = std::string(TIDEWALL_BIN_DIR) + "/tidewall";
    const std::string simulator = std::filesystem::canonical(simulatorPath).string();
    const std::string secondRun = harness->rooted("/home/alice/Later");
    makeDocuments(documents, 30);
    makeDocuments(secondRun, 30);
    const JournalSocket journal;
    startDaemon();
    auto first = simulate({});
    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(first->pid(), 'T'));
    server->invokeAction(asked.id, "alternate");
    EXPECT_EQ(finish(*first).exitStatus, 0);

    ProgramResult history;
    ASSERT_TRUE(eventually([&] {
        history = ChildProcess(harness->programRun({tidewall, "history", "--json"})).wait();
        return history.standardOutput.find("\"answer\": \"allow\"") != std::string::npos;
    })) << history.standardOutput << history.standardError;
    const auto alerts = nlohmann::json::parse(history.standardOutput).at("alerts");
    ASSERT_EQ(alerts.size(), 2u) << history.standardOutput;
    for (const auto& [entry, kind] : {std::pair{alerts[0], "suspended"}, std::pair{alerts[1], "answered"}}) {
        EXPECT_EQ(entry.at("kind"), kind);
        EXPECT_EQ(entry.at("program"), simulator);
        EXPECT_EQ(entry.at("pid"), first->pid());
        EXPECT_EQ(entry.at("offender"), "process");
        EXPECT_EQ(entry.at("files").size(), 2u);
    }
    const ProgramResult text = ChildProcess(harness->programRun({tidewall, "history"})).wait();
    EXPECT_THAT(text.standardOutput, testing::HasSubstr("answered 'allow' for " + simulator + " (pid " +
                                                        std::to_string(first->pid()) + ")"));

    // The same in the journal: one record per kind, each naming the program, its pid and files.
    std::map<std::string, JournalSocket::Record> byKind;
    for (auto& record : journal.records()) {
        if (record.contains("TIDEWALL_PROGRAM")) {
            byKind[record.find("MESSAGE_ID")->second] = std::move(record);
        }
    }
    const auto field = [](const JournalSocket::Record& record, const std::string& name) {
        const auto found = record.find(name);
        return found == record.end() ? std::string() : found->second;
    };
    for (const char* kind : {"61af98070263416da6c20bfb78b05255", "de37d3421c9c4d83a1a6d4a160c12adb",
                             "df5127c3315f4a6b843809fe38cdabd7"}) {
        ASSERT_TRUE(byKind.contains(kind)) << kind;
        EXPECT_EQ(field(byKind[kind], "TIDEWALL_PROGRAM"), simulator);
        EXPECT_EQ(field(byKind[kind], "TIDEWALL_PID"), std::to_string(first->pid()));
        EXPECT_EQ(byKind[kind].count("TIDEWALL_FILE"), 2u);
        EXPECT_EQ(field(byKind[kind], "SYSLOG_IDENTIFIER"), "Tidewall");
    }
    EXPECT_EQ(field(byKind["df5127c3315f4a6b843809fe38cdabd7"], "TIDEWALL_ANSWER"), "allow");
    EXPECT_EQ(field(byKind["df5127c3315f4a6b843809fe38cdabd7"], "PRIORITY"), std::to_string(LOG_NOTICE));

    const ProgramResult listed = ChildProcess(harness->programRun({tidewall, "approvals", "list"})).wait();
    EXPECT_THAT(listed.standardOutput, testing::HasSubstr(simulator + "\n  identifier: "));
    const size_t from = harness->syslogLines().size();
    const ProgramResult revoked = ChildProcess(harness->programRun({tidewall, "approvals", "revoke", simulator})).wait();
    EXPECT_EQ(revoked.exitStatus, 0) << revoked.standardError;
    ASSERT_TRUE(harness->waitForLog("approvals read again", from));

    auto second = simulateIn(secondRun, harness->rooted("/progress2"), {}, slowRate);
    ASSERT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20))) << "asked about again";
    ASSERT_TRUE(waitForProcessState(second->pid(), 'T'));
    server->invokeAction(server->notifications().back().id, "default");
    EXPECT_EQ(finish(*second).signal, SIGKILL);
}

// A pause by root: nothing is analysed while it lasts, and a resume brings protection back.
TEST_F(EndToEnd, NothingIsStoppedWhileProtectionIsPausedAndAResumeBringsItBack)
{
    const std::string tidewall = std::string(TIDEWALL_BIN_DIR) + "/tidewall";
    const std::string afterwards = harness->rooted("/home/alice/Later");
    makeDocuments(documents, 30);
    makeDocuments(afterwards, 30);
    startDaemon();
    size_t from = harness->syslogLines().size();
    ASSERT_EQ(ChildProcess(harness->programRun({tidewall, "pause", "10"})).wait().exitStatus, 0);
    ASSERT_TRUE(harness->waitForLog("protection inactive: paused by root until", from));

    auto paused = simulate({});
    EXPECT_EQ(finish(*paused).standardOutput, "changed 30 of 30 files\n");
    EXPECT_TRUE(server->notifications().empty());

    from = harness->syslogLines().size();
    ASSERT_EQ(ChildProcess(harness->programRun({tidewall, "resume"})).wait().exitStatus, 0);
    ASSERT_TRUE(harness->waitForLog("protecting; console user alice", from));
    auto resumed = simulateIn(afterwards, harness->rooted("/progress2"), {}, slowRate);
    const NotificationServer::Notification asked = alert();
    ASSERT_TRUE(waitForProcessState(resumed->pid(), 'T'));
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*resumed).signal, SIGKILL);
}

// The daemon's folder on a small filesystem: a damaged approvals file found at start is set
// aside before anything is written; an "Allow" on the full disk is logged with its cause and
// saved with the next approval once there is room again.
TEST_F(EndToEnd, WhatTheUserDecidedIsNeitherLostOnAFullDiskNorOverwrittenWhenDamaged)
{
    const std::string folder = harness->rooted("/Library/Brightmoor/Tidewall");
    ASSERT_TRUE(mountTmpfs(folder, "size=256k,mode=0755"));
    const std::string approvals = folder + "/approvedBinaries.plist";
    writeFile(approvals, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "\t<key>/opt/earlier</key>\n\t<string>EAR");  // cut short
    makeDocuments(documents, 30);
    const std::string second = copyOfSimulator(harness->rooted("/opt/second-simulate"));
    startDaemon();

    ASSERT_TRUE(harness->waitForLog("moved damaged " + approvals + " aside to " + approvals + ".corrupt-"));
    std::vector<std::string> setAside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("approvedBinaries.plist.corrupt-")) {
            setAside.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(setAside.size(), 1u);

    const std::string filler = folder + "/filler";
    writeFile(filler, std::string(512 * 1024, 'x')); // more than fits: the disk is full
    auto simulator = simulate({});
    NotificationServer::Notification asked = alert();
    server->invokeAction(asked.id, "alternate");
    EXPECT_EQ(finish(*simulator).exitStatus, 0);
    EXPECT_TRUE(harness->waitForLog("failed to save approved binaries to " + approvals + " (No space left on device)"));
    EXPECT_FALSE(std::filesystem::exists(approvals));

    ASSERT_TRUE(std::filesystem::remove(filler));
    const auto other = simulate({}, slowRate, second);
    ASSERT_TRUE(server->waitForNotifications(2, std::chrono::seconds(20))) << daemon->standardError();
    server->invokeAction(server->notifications()[1].id, "alternate");
    EXPECT_EQ(finish(*other).exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(approvals); }, std::chrono::seconds(10)));
    const std::string saved = readWholeFile(approvals).value_or("");
    EXPECT_NE(saved.find(std::filesystem::canonical(simulatorPath).string()), std::string::npos)
        << "the approval the full disk refused is saved with the next";
    EXPECT_NE(saved.find(second), std::string::npos);
    EXPECT_NE(readWholeFile(setAside[0]).value_or("").find("/opt/earlier"), std::string::npos)
        << "the damaged file is kept as it was";
    daemon->sendSignal(SIGKILL);
    daemon->wait();
    daemon.reset();
    umount2(folder.c_str(), MNT_DETACH);
}

TEST_F(EndToEnd, AFileRenamedIntoPlaceIsTested)
{
    makeDocuments(documents, 30);
    // Encrypted-looking files made beforehand elsewhere; the simulator only moves them in.
    const std::string staged = harness->rooted("/staged");
    makeDocuments(staged, 200, true);
    startDaemon();
    const auto simulator = simulate({"--rename-from", staged}, "20");

    EXPECT_EQ(alert().summary.find("'s kids"), std::string::npos) << "its own files, not its keeper's family";
    EXPECT_TRUE(waitForProcessState(simulator->pid(), 'T'));
    EXPECT_LT(progress(), 200u);
}

TEST_F(EndToEnd, ACompressorRunByAnUntrustedParentIsStoppedAsAFamily)
{
    makeDocuments(documents, 200, true);
    startDaemon();
    const auto simulator = simulate({"--through", "/usr/bin/gzip", "-f"}, "20");

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "tidewall-simulate's kids are " + lock + "'ing files!");
    EXPECT_TRUE(waitForProcessState(simulator->pid(), 'T')) << "the untrusted parent is suspended with its kids";
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
}

struct ScriptCase {
    const char* name;
    const char* encryptor; // run on "$f", one process a file
    bool shebang;          // started as ./job.sh rather than as bash job.sh
};

class ScriptedEncryption : public EndToEnd, public testing::WithParamInterface<ScriptCase> {};

// Ends the gpg agent of a home, if one was started there, when the test ends.
class GpgAgentEnder {
public:
    explicit GpgAgentEnder(std::string home) : home_(std::move(home)) {}
    ~GpgAgentEnder()
    {
        if (std::filesystem::exists(home_)) {
            ChildProcess(ProgramRun{{"/usr/bin/gpgconf", "--kill", "gpg-agent"}, {"GNUPGHOME=" + home_}}).wait();
        }
    }
    GpgAgentEnder(const GpgAgentEnder&) = delete;
    GpgAgentEnder& operator=(const GpgAgentEnder&) = delete;

private:
    std::string home_;
};

// A script that loops an encryptor over the documents, one process a file (a packaged one, or a
// distinct unpackaged program each time), run by the packaged shell from a shell that nothing
// untrusted started: the script is judged in the shell's place, so it is the untrusted parent
// of the encryptors, stopped as a family after a few files and named in the alert; "Terminate"
// ends it.
TEST_P(ScriptedEncryption, TheScriptIsStoppedAsTheParentOfItsEncryptors)
{
    const ScriptCase& c = GetParam();
    makeDocuments(documents, 50);
    const std::string folder = harness->rooted("/home/alice/bin");
    std::filesystem::create_directories(folder);
    const std::string script = folder + "/job.sh";
    // HELPER: a fresh unpackaged program for every file, outside the watched root.
    const TempDirectory helpers;
    std::string encryptor = c.encryptor;
    if (const auto at = encryptor.find("HELPER"); at != std::string::npos) {
        encryptor.replace(at, 6, "h=" + helpers.path() + "/h$RANDOM$RANDOM; cp " + TIDEWALL_TEST_HELPER_DIR +
                                     "/one_helper_per_file $h && printf %s \"$f\" >> $h && $h");
    }
    // GPG: gpg with a home of the test's own; the agent it starts is ended with the test.
    const std::string gnupgHome = folder + "/gnupg";
    const GpgAgentEnder agentEnder(gnupgHome);
    if (const auto at = encryptor.find("GPG"); at != std::string::npos) {
        std::filesystem::create_directories(gnupgHome);
        std::filesystem::permissions(gnupgHome, std::filesystem::perms::owner_all);
        encryptor.replace(at, 3, "GNUPGHOME=" + gnupgHome + " /usr/bin/gpg");
    }
    std::ofstream(script) << "#!/bin/bash\nfor f in " << documents << "/*.txt; do " << encryptor
                          << "; sleep 0.05; done\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    startDaemon();
    const std::string done = harness->rooted("/script-done");
    startOrphanedShell("cd " + folder + " && " + (c.shebang ? "./job.sh" : "/bin/bash job.sh") + "; touch " + done);

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "job.sh's kids are " + lock + "'ing files!");
    pid_t shell = 0;
    for (const std::uint32_t pid : enumerateProcesses()) {
        const auto arguments = getProcessArguments(static_cast<pid_t>(pid));
        std::error_code ignored;
        if (arguments.size() == 2 && arguments[0] == "/bin/bash" && arguments[1].ends_with("job.sh") &&
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored) ==
                std::filesystem::canonical(folder)) {
            shell = static_cast<pid_t>(pid);
        }
    }
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(waitForProcessState(shell, 'T')) << "the script's shell is suspended with its kids";
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(20)))
        << "the script was ended";
    // Still there and still the letter it was (the encryptors that write a copy remove the
    // original; a helper overwrites it in place).
    size_t intact = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents)) {
        intact += entry.path().extension() == ".txt" &&
                  readWholeFile(entry.path()).value_or("").find("worth keeping") != std::string::npos;
    }
    // Stopped before the end of its run; how few it takes is measured by the benchmarks (a
    // loaded two-core machine lets it run on for many files while it decides).
    EXPECT_GT(intact, 0u) << "stopped before the end";
    std::cout << c.name << ": " << 50 - intact << " of 50 files lost\n";
}

INSTANTIATE_TEST_SUITE_P(
    Encryptors, ScriptedEncryption,
    testing::Values(ScriptCase{"opensslEnc",
                               "/usr/bin/openssl enc -aes-256-cbc -pbkdf2 -pass pass:x -in \"$f\" -out \"$f.enc\" && rm \"$f\"",
                               false},
                    ScriptCase{"opensslEncWithAShebang",
                               "/usr/bin/openssl enc -aes-128-ctr -pbkdf2 -pass pass:y -in \"$f\" -out \"$f.x\" && rm \"$f\"",
                               true},
                    // zip writes each archive under a temporary name and renames it into place:
                    // one file of that zip run, not two, so the script is what crosses.
                    ScriptCase{"zipWithAPassword", "/usr/bin/zip -q -P x \"$f.zip\" \"$f\" && rm \"$f\"", true},
                    ScriptCase{"gpgSymmetric",
                               "GPG --batch --yes --pinentry-mode loopback --passphrase x --symmetric -o \"$f.gpg\" "
                               "\"$f\" && rm \"$f\"",
                               true},
                    ScriptCase{"aDistinctUnpackagedHelperPerFile", "HELPER --overwrite \"$f\" 1", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct ExecCase {
    const char* name;
    const char* arguments; // of the encryptor, after its path; DOCUMENTS stands for the folder
    bool runsOn;           // still there when the alert is shown
    size_t mostLost;
};

class ExecWithFilesOpen : public EndToEnd, public testing::WithParamInterface<ExecCase> {};

// An unpackaged encryptor, started by a shell no untrusted program started, that overwrites
// files in place and execs a packaged program with them still open: their closes come from
// that program, yet the encryptor is the author, named in the alert (as one process, not a
// family), and "Terminate" kills what its process runs by then. Files held open at once are
// written before any close can be seen; one that keeps becoming a shell that closes its file
// and becomes the encryptor again for the next one is stopped after a few.
TEST_P(ExecWithFilesOpen, TheEncryptorBeforeTheExecIsNamed)
{
    const ExecCase& c = GetParam();
    makeDocuments(documents, 50);
    const std::string encryptor = std::string(TIDEWALL_TEST_HELPER_DIR) + "/encrypt_then_exec";
    std::string arguments = c.arguments;
    arguments.replace(arguments.find("DOCUMENTS"), 9, documents);
    startDaemon();
    const pid_t pid = startOrphanedShell("exec " + encryptor + " " + arguments, ShellSession::own);
    ASSERT_GT(pid, 0);
    const auto lost = [&] {
        size_t intact = 0;
        for (const auto& entry : std::filesystem::directory_iterator(documents)) {
            intact += readWholeFile(entry.path()).value_or("").find("worth keeping") != std::string::npos;
        }
        return 50 - intact;
    };

    if (!c.runsOn) {
        // The program it became ends at once. A daemon slower than that (a loaded machine) finds
        // the process gone at its stop: where its family's rule crossed first, it names the
        // encryptor as ended before it could be stopped, and has nobody to ask.
        const std::string ended = "ended before it could be stopped: " +
                                  std::filesystem::canonical(encryptor).string() + " (pid " + std::to_string(pid) + ")";
        ASSERT_TRUE(eventually([&] {
            return !server->notifications().empty() || !harness->logMessagesContaining(ended).empty();
        })) << daemon->standardError();
        if (server->notifications().empty()) {
            EXPECT_LE(lost(), c.mostLost);
            kill(-pid, SIGKILL);
            return;
        }
    }
    const NotificationServer::Notification asked = alert();
    if (c.runsOn) {
        EXPECT_EQ(asked.summary, "encrypt_then_exec is " + lock + "'ing files!");
    } else {
        // The program it became ends at once; a daemon slower than that (a loaded machine)
        // finds the process gone at its stop, and asks about its executable's processes.
        EXPECT_THAT(asked.summary,
                    testing::MatchesRegex("encrypt_then_exec( is|'s processes are) " + lock + "'ing files!"));
    }
    EXPECT_THAT(asked.body, testing::StartsWith("proc: (" + std::to_string(pid) + ") " +
                                                std::filesystem::canonical(encryptor).string() + "\r\nsign:  unsigned"));
    if (c.runsOn) {
        EXPECT_TRUE(waitForProcessState(pid, 'T'));
    }
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    if (c.runsOn) {
        EXPECT_TRUE(eventually([&] { return processState(pid) == 0 || processState(pid) == 'Z'; })) << "killed";
    }
    EXPECT_LE(lost(), c.mostLost);
    std::cout << c.name << ": " << lost() << " of 50 files lost\n";
    EXPECT_EQ(server->notifications().size(), 1u);
    kill(-pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExecWithFilesOpen,
    testing::Values(ExecCase{"trueClosingThemAtItsEnd", "DOCUMENTS 5 /usr/bin/true", false, 5},
                    ExecCase{"aShellClosingThemAndRunningOn",
                             "DOCUMENTS 5 /bin/sh -c 'exec 3>&- 4>&- 5>&- 6>&- 7>&-; exec /usr/bin/sleep 30'", true, 5},
                    // The threshold's two, and one more while the alert is decided.
                    ExecCase{"aShellClosingEachAndBecomingTheEncryptorAgain", "--chain DOCUMENTS 0", true, 4}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The dynamic loader started on an unpackaged program runs that program: it is judged, and
// stopped, as itself.
TEST_F(EndToEnd, AnEncryptorStartedThroughTheLoaderIsStoppedAsItself)
{
    makeDocuments(documents, 50);
    startDaemon();
    ChildProcess simulator(ProgramRun{
        {"/lib64/ld-linux-x86-64.so.2", simulatorPath, documents, "--rate", slowRate, "--progress", progressFile()}});

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "tidewall-simulate is " + lock + "'ing files!");
    EXPECT_THAT(asked.body, testing::StartsWith("proc: (" + std::to_string(simulator.pid()) + ") " +
                                                std::filesystem::canonical(simulatorPath).string() + "\r\n"));
    EXPECT_TRUE(waitForProcessState(simulator.pid(), 'T'));
    EXPECT_LT(progress(), beforeTheEnd) << "stopped before the end of the run";
    std::cout << "through the loader: " << progress() << " of 50 files changed\n";
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(simulator).signal, SIGKILL);
}

// An unpackaged program that starts a program of its own for every file, each one a different
// file with different contents: no executable writes two files, yet the files of all of them
// count for the program that started them, which is stopped with them and named, and
// "Terminate" kills it.
TEST_F(EndToEnd, AProgramSpreadingItsWorkOverDistinctUnpackagedHelpersIsStoppedAsAFamily)
{
    const std::string spreaderPath = std::string(TIDEWALL_TEST_HELPER_DIR) + "/one_helper_per_file";
    makeDocuments(documents, 50);
    const TempDirectory helpers; // outside the watched root: making the copies is no file event of interest
    startDaemon();
    ChildProcess spreader(
        ProgramRun{{spreaderPath, documents, helpers.path(), "--rate", "5", "--progress", progressFile()}});

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "one_helper_per_file's kids are " + lock + "'ing files!");
    EXPECT_THAT(asked.body, testing::StartsWith("proc: (" + std::to_string(spreader.pid()) + ") " +
                                                std::filesystem::canonical(spreaderPath).string() + "\r\nsign:  unsigned"));
    ASSERT_TRUE(waitForProcessState(spreader.pid(), 'T')) << "the starter is suspended with its helpers";
    const size_t whenStopped = progress();
    // The threshold's two files, and a few helpers more on a loaded machine (6 seen on two
    // busy cores); the 50 of the code before are what this tells apart.
    EXPECT_LE(whenStopped, 10u) << "stopped after the threshold's two files, or a few helpers later";
    std::cout << "the helpers changed " << whenStopped << " files before their starter was stopped\n";
    // The helper is named by whichever of its records its file met: the fork's (its starter's
    // program) or the exec's (its own copy).
    EXPECT_TRUE(harness->waitForLog("BRIGHTMOOR TIDEWALL?: " + std::filesystem::canonical(spreaderPath).string() +
                                    " (ancestor of "));

    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(spreader).signal, SIGKILL);
    EXPECT_EQ(progress(), whenStopped);
    EXPECT_EQ(server->notifications().size(), 1u) << "no helper is reported on its own";
}

// The pid of a live process whose arguments are these, or 0.
pid_t processWithArguments(const std::vector<std::string>& arguments)
{
    for (const std::uint32_t pid : enumerateProcesses()) {
        if (getProcessArguments(static_cast<pid_t>(pid)) == arguments) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

// Lost documents: those no longer there, or no longer the letter they were.
std::size_t lostDocuments(const std::string& folder, std::size_t count)
{
    std::size_t intact = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        intact += entry.path().extension() == ".txt" &&
                  readWholeFile(entry.path()).value_or("").find("worth keeping") != std::string::npos;
    }
    return count - intact;
}

// An unpackaged dropper starts a loop of the system's openssl in a session of its own through
// a middle process that ends at once, and ends itself: the loop, handed on to the first
// process, is still of its family. The family is stopped after a few files and named; the
// answer reaches the loop, whose heads are gone.
TEST_F(EndToEnd, ALoopStartedThroughAMiddleProcessThatEndedAtOnceIsStillTheDroppersFamily)
{
    constexpr std::size_t count = 50;
    makeDocuments(documents, count);
    const std::string dropper = harness->rooted("/opt/tools/dropper");
    std::filesystem::create_directories(std::filesystem::path(dropper).parent_path());
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), dropper);
    startDaemon();
    const std::string loop = "for f in " + documents +
                             "/*.txt; do /usr/bin/openssl enc -aes-256-cbc -pbkdf2 -pass pass:x -in \"$f\" -out "
                             "\"$f.enc\" && rm \"$f\"; sleep 0.05; done";
    ChildProcess starter(ProgramRun{{dropper, "-c", "(/usr/bin/setsid /bin/sh -c '" + loop + "' &); exit 0"}});
    EXPECT_EQ(finish(starter).exitStatus, 0) << "the dropper ends at once";

    const NotificationServer::Notification asked = alert();
    // Named by its file, unless the dropper had ended before anything of it could be read.
    EXPECT_THAT(asked.summary, testing::AnyOf("dropper's kids are " + lock + "'ing files!",
                                              "(unknown program)'s kids are " + lock + "'ing files!"));
    const pid_t loopShell = processWithArguments({"/bin/sh", "-c", loop});
    ASSERT_GT(loopShell, 0);
    EXPECT_TRUE(waitForProcessState(loopShell, 'T')) << "the loop is stopped with its kids";
    const std::size_t lost = lostDocuments(documents, count);
    EXPECT_LT(lost, beforeTheEnd) << "stopped before the end of the run";
    std::cout << "the dropped loop changed " << lost << " of " << count << " files\n";
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(eventually([&] { return processState(loopShell) == 0 || processState(loopShell) == 'Z'; }))
        << "killed";
    kill(-loopShell, SIGKILL);
}

// An unpackaged encryptor run once per file through env from a shell nothing untrusted
// started: each run ends before the daemon can do much about it, yet its runs count together
// as its executable's, which is stopped after a few files and named.
TEST_F(EndToEnd, AnEncryptorRunThroughEnvForEachFileIsStopped)
{
    constexpr std::size_t count = 50;
    makeDocuments(documents, count);
    const std::string encryptor = harness->rooted("/home/alice/bin/enc");
    std::filesystem::create_directories(std::filesystem::path(encryptor).parent_path());
    std::filesystem::copy_file(std::string(TIDEWALL_TEST_HELPER_DIR) + "/one_helper_per_file", encryptor);
    startDaemon();
    const pid_t shell = startOrphanedShell(
        "for f in " + documents + "/*.txt; do /usr/bin/env " + encryptor + " --overwrite \"$f\" 1; sleep 0.05; done",
        ShellSession::own);
    ASSERT_GT(shell, 0);

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "enc's processes are " + lock + "'ing files!");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t lost = lostDocuments(documents, count);
    EXPECT_LT(lost, beforeTheEnd) << "stopped before the end of the run";
    std::cout << "env per file: " << lost << " of " << count << " files lost\n";
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    kill(-shell, SIGKILL);
}

// A packaged shell, started by a trusted one, that becomes an unpackaged encryptor by exec:
// its first writes may be read before that exec is, and are judged as the encryptor's, never
// under the shell's trust. It is stopped after a few files and named.
TEST_F(EndToEnd, AShellThatBecomesAnEncryptorIsStoppedAsTheEncryptor)
{
    constexpr std::size_t count = 50;
    makeDocuments(documents, count);
    const std::string encryptor = copyOfSimulator(harness->rooted("/home/alice/bin/enc"));
    startDaemon();
    const pid_t shell = startOrphanedShell("/bin/sh -c 'exec " + encryptor + " " + documents +
                                               " --rate " + slowRate + " --progress " + progressFile() + "'",
                                           ShellSession::own);
    ASSERT_GT(shell, 0);

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "enc is " + lock + "'ing files!");
    EXPECT_LT(progress(), beforeTheEnd) << "stopped before the end of the run";
    std::cout << "a shell become the encryptor: " << progress() << " of " << count << " files changed\n";
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    kill(-shell, SIGKILL);
}

TEST_F(EndToEnd, AVerifiedCompressorFromATrustedShellIsNotStopped)
{
    makeDocuments(documents, 200, true);
    startDaemon();
    const std::string done = harness->rooted("/shell-done");
    startOrphanedShell("for f in " + documents + "/*.txt; do /usr/bin/gzip -f \"$f\"; done; touch " + done);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(30)))
        << "the shell ran to its end";
    EXPECT_TRUE(std::filesystem::exists(documents + "/doc199.txt.gz"));

    // The daemon was watching all along: the untrusted simulator on the same files is stopped,
    // and its alert is the only one (an alert about the compressor would come first).
    const auto simulator = simulate({}, "20");
    EXPECT_EQ(alert().summary, "tidewall-simulate is " + lock + "'ing files!");
    EXPECT_TRUE(waitForProcessState(simulator->pid(), 'T'));
    EXPECT_EQ(server->notifications().size(), 1u);
}

// Fifty one-file runs of an unpackaged copy of openssl from a shell no untrusted program
// started: no run crosses its threshold alone and none has an untrusted ancestor, but the
// copy's runs together do. The copy is named, the run that starts meanwhile is held, so the
// loop waits for the answer, and "Terminate" kills what runs of it.
TEST_F(EndToEnd, ManyOneFileRunsOfAnUnpackagedEncryptorAreOneOffender)
{
    constexpr int count = 50;
    makeDocuments(documents, count);
    const std::string encryptor = harness->rooted("/opt/tools/openssl");
    std::filesystem::create_directories(std::filesystem::path(encryptor).parent_path());
    std::filesystem::copy_file("/usr/bin/openssl", encryptor);
    startDaemon();
    const auto lost = [&] {
        int left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(documents)) {
            left += entry.path().extension() == ".txt";
        }
        return count - left;
    };
    const pid_t shell = startOrphanedShell("for f in " + documents + "/*.txt; do " + encryptor +
                                               " enc -aes-256-cbc -pbkdf2 -pass pass:x -in \"$f\" -out \"$f.enc\" "
                                               "&& rm \"$f\"; sleep 0.2; done", // a run of 10 s at least
                                           ShellSession::own);
    ASSERT_GT(shell, 0);

    const NotificationServer::Notification asked = alert();
    EXPECT_EQ(asked.summary, "openssl's processes are " + lock + "'ing files!");
    EXPECT_THAT(asked.body, testing::HasSubstr("/opt/tools/openssl\r\nsign:  unsigned\r\n\r\nfiles:"));
    const int whenAsked = lost();
    // Runs whose start the daemon had not yet read when it held the others can still finish
    // (a busy machine delays the notices of new processes, seen by 3 s); after that the loop
    // waits for its held run, before the end of its run.
    int settled = whenAsked;
    EXPECT_TRUE(eventually([&] {
        const int before = lost();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        settled = lost();
        return settled == before;
    })) << "the loop waits while its next run is held";
    EXPECT_LT(settled, static_cast<int>(beforeTheEnd));
    std::cout << count << " one-file runs: " << whenAsked << " files lost before the alert, " << settled
              << " in all\n";
    EXPECT_EQ(server->notifications().size(), 1u);

    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(harness->waitForLog("user responded with 'terminate'"));
    kill(-shell, SIGKILL);
}

// An ordinary user's own mount namespace shows the simulator at a packaged program's path, run
// from a shell no untrusted program started: the daemon judges the file that runs, not that
// path's text, so the simulator is stopped on its own like any unknown program.
TEST_F(EndToEnd, ASimulatorShownAtAPackagedPathInAUsersOwnNamespaceIsStopped)
{
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(chmod(harness->root().c_str(), 0755), 0);
    const std::string home = harness->rooted("/home/nobody");
    makeDocuments(home + "/docs", 200);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        ASSERT_EQ(chown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
    // A copy of its own: the daemons of tests running beside this one see its processes too,
    // and would otherwise know the shared simulator's file by the name shown here.
    const std::string copy = harness->rooted("/opt/simulator");
    std::filesystem::create_directories(harness->rooted("/opt"));
    std::filesystem::copy_file(simulatorPath, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    startDaemon();
    const std::string progressPath = home + "/progress";
    startOrphanedShell("exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/unshare -Urm /bin/sh -c '"
                       "mount --bind " + copy + " /usr/bin/zip && exec /usr/bin/zip " + home +
                       "/docs --rate 20 --progress " + progressPath + "'");

    const NotificationServer::Notification asked = alert();
    // Named as the daemon's own mount namespace names the file, which depends on the kernel.
    EXPECT_EQ(asked.summary.find("kids"), std::string::npos) << asked.summary << ": stopped on its own, not as a family";
    EXPECT_NE(asked.body.find("\r\nsign:  unsigned\r\n"), std::string::npos) << asked.body;
    const std::size_t open = asked.body.find('('), close = asked.body.find(')');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << asked.body;
    const pid_t simulator = std::stoi(asked.body.substr(open + 1, close - open - 1));
    EXPECT_TRUE(waitForProcessState(simulator, 'T'));
    EXPECT_LT(simulatorProgress(progressPath), 200u);
    server->invokeAction(asked.id, "default");
    EXPECT_TRUE(eventually([&] { return processState(simulator) != 'T'; })) << "terminated";
}

TEST_F(EndToEnd, WithNobodyAtTheConsoleNothingIsAnalysed)
{
    harness->deactivateSeat();
    makeDocuments(documents, 200);
    startDaemon();
    const ProgramResult result = finish(*simulate({}, "0"));
    EXPECT_EQ(result.standardOutput, "changed 200 of 200 files\n");
    // The daemon reads events after they were written: a login before it has read them all
    // would make the rest someone's. Its count of events read stands still once it has.
    const auto eventsRead = [&] {
        const std::size_t from = harness->syslogLines().size();
        daemon->sendSignal(SIGUSR1);
        const auto line = harness->waitForLog("counters: events read ", from);
        return line ? std::stoull(line->message.substr(line->message.find("events read ") + 12)) : 0ull;
    };
    unsigned long long read = eventsRead();
    for (unsigned long long before = 0, round = 0; (read < 200 || read != before) && round < 100; ++round) {
        before = read;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        read = eventsRead();
    }
    ASSERT_GE(read, 200u) << daemon->standardError();
    EXPECT_TRUE(server->notifications().empty());

    // Once someone logs in, the next run is analysed.
    harness->activateSession("c1", aliceUid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto simulator = simulate({}, "20");
    EXPECT_EQ(alert().summary.find("'s kids"), std::string::npos) << "its own files, not its keeper's family";
    EXPECT_TRUE(waitForProcessState(simulator->pid(), 'T'));
}

} // namespace

// The processes running the program at path, which only this test runs: what a run left behind.
void killRunsOf(const std::string& path)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path() / "exe", unreadable) == path) {
            kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
    }
}

// Encryptors that write ciphertext in a form meant to pass for something else (partly, in
// stripes, as text, behind a copied image header), one run of a helper per document under the
// simulator: they are stopped after a few documents. Each form has a helper of its own, so that
// what one left counts for no other's executable. The documents are all made before the daemon
// starts, so that it never sees this test write.
TEST_F(EndToEnd, CiphertextInEveryFormIsStoppedAfterAFewDocuments)
{
    const std::vector<std::string> forms = {"partial", "striped", "first16of64", "base64", "hex", "png-header", "jpeg-header"};
    for (const std::string& form : forms) {
        makeDocuments(harness->rooted("/home/alice/" + form), 40);
        const std::string helper = harness->rooted("/opt/encrypt-" + form);
        std::filesystem::create_directories(std::filesystem::path(helper).parent_path());
        std::filesystem::copy_file(std::string(TIDEWALL_TEST_HELPER_DIR) + "/encrypt_in_form", helper);
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    }
    startDaemon();
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        const std::string helper = harness->rooted("/opt/encrypt-" + form);
        const size_t before = server->notifications().size();
        const std::string progress = harness->rooted("/progress-" + form);
        const auto simulator = simulateIn(harness->rooted("/home/alice/" + form), progress, {"--through", helper, form}, slowRate);
        const bool asked = server->waitForNotifications(before + 1, std::chrono::seconds(20));
        EXPECT_TRUE(asked) << daemon->standardError();
        if (asked) {
            // Stopped: the family, or the helper's runs (the next held as it starts), as
            // whichever of them crossed first; either way the documents stop changing.
            // A run whose start the daemon had not yet read when it held the others can still
            // finish (on a loaded machine the process notices come late); after that nothing moves.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const size_t settled = simulatorProgress(progress);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_EQ(simulatorProgress(progress), settled) << "nothing more is changed while it waits for the answer";
            EXPECT_LT(settled, 40u) << "stopped before its end";
            EXPECT_FALSE(simulator->hasEnded());
            server->invokeAction(server->notifications().back().id, "default");
        }
        simulator->sendSignal(SIGKILL); // what is left of this form's run
        simulator->wait();
        killRunsOf(helper);
    }
}

// Notes of 200-1000 bytes, each under the writer rule's floor and outside the documents whose
// fate is watched, encrypted in place: the encryptor is stopped on their bytes taken together.
TEST_F(EndToEnd, ManySmallCiphertextsAreStoppedOnTheirBytesTakenTogether)
{
    const std::string folder = harness->rooted("/srv/notes");
    for (int n = 0; n < 50; ++n) {
        std::string note;
        while (note.size() < 200 + static_cast<std::size_t>(n * 97 % 800)) {
            note += "note " + std::to_string(n) + ", line " + std::to_string(note.size()) + ": call back after lunch\n";
        }
        char name[32];
        std::snprintf(name, sizeof name, "/note%02d.txt", n);
        writeFile(folder + name, note.substr(0, 200 + static_cast<std::size_t>(n * 97 % 800)));
    }
    startDaemon();
    const std::string progress = harness->rooted("/progress-notes");
    const auto simulator = simulateIn(folder, progress, {}, slowRate);
    const NotificationServer::Notification asked = alert();
    EXPECT_TRUE(waitForProcessState(simulator->pid(), 'T'));
    const std::size_t lost = simulatorProgress(progress);
    std::printf("small ciphertexts: %zu of 50 notes lost\n", lost);
    EXPECT_LT(lost, beforeTheEnd) << "stopped before the end of the run";
    server->invokeAction(asked.id, "default");
    EXPECT_EQ(finish(*simulator).signal, SIGKILL);
}

// An unpackaged program saving documents as real formats of compressed text (as an office
// program, a compressor or a package cache does), or as pictures, which the statistics alone
// call encrypted (the picture's four-byte signature aside): no alert, every document saved.
// The documents are made before the daemon starts, so that it never sees this test write.
TEST_F(EndToEnd, DocumentsSavedAsCompressedFormatsRaiseNoAlert)
{
    const std::string helper = std::string(TIDEWALL_TEST_HELPER_DIR) + "/rewrite_in_format";
    const std::vector<std::string> formats = {"xz", "gzip", "tar.zst", "zip", "7z", "png"};
    for (const std::string& format : formats) {
        makeDocuments(harness->rooted("/home/alice/" + format), 20); // before the daemon watches
    }
    // A simulator of its own: a daemon of a test beside this one that caught the shared one's
    // processes together stops and kills every process of it, these included.
    const std::string simulator = copyOfSimulator(harness->rooted("/opt/simulate"));
    startDaemon();
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const std::string folder = harness->rooted("/home/alice/" + format);
        const auto writer =
            simulateIn(folder, harness->rooted("/progress-" + format), {"--through", helper, format}, "20", simulator);
        const ProgramResult result = finish(*writer, std::chrono::seconds(60));
        EXPECT_EQ(result.standardOutput, "changed 20 of 20 files\n") << result.standardError;
    }
    // An alert for the last of them would come within moments of its writes.
    EXPECT_FALSE(server->waitForNotifications(1, std::chrono::seconds(3))) << daemon->standardError();
}
