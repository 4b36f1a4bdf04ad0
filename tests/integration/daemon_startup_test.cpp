// The real daemon binary, run as root against a staged machine (see DaemonHarness).
#include "Shared/InstalledLayout.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <poll.h>
#include <syslog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Holds the whole message, trailing newline included, because one test compares it for equality
// and the others search the log for it.
const std::string startupLine = "BRIGHTMOOR TIDEWALL?: completed initializations; monitoring engaging\n";

// Each test gets its own fixture object and so its own harness, which means log lines, systemctl
// calls and staged files do not carry over between tests.
class DaemonStartup : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so the
        // bodies can use harness_ without a null check.
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness_ = std::make_unique<DaemonHarness>();
    }

    std::string daemonDirectory() const { return harness_->rooted("/Library/Brightmoor/Tidewall"); }
    std::string installedApps() const { return layout::daemonFile(layout::installedAppsName); }
    std::string approvedBinaries() const { return layout::daemonFile(layout::approvedBinariesName); }

    // The tests look only at whether these files exist, so a stub is enough as content. Each
    // temporary stream is closed at the end of its statement, so both files are complete before a
    // daemon starts.
    void writeListFiles() const
    {
        fs::create_directories(daemonDirectory());
        std::ofstream(installedApps()) << "<plist/>";
        std::ofstream(approvedBinaries()) << "<plist/>";
    }

    // Starts the daemon and waits for its start-up line; the daemon keeps running.
    std::unique_ptr<ChildProcess> startDaemon(const std::vector<std::string>& arguments = {},
                                              const std::vector<std::string>& environment = {}) const
    {
        // The process is returned even when the start-up line never shows up: the ASSERT macros
        // need a void function, so a miss is recorded with the daemon's standard error and the
        // caller carries on. The wait has no starting position, so a line left by an earlier
        // daemon in the same test would satisfy it.
        auto daemon = std::make_unique<ChildProcess>(harness_->daemonRun(arguments, environment));
        const auto line = harness_->waitForLog(startupLine);
        EXPECT_TRUE(line) << daemon->standardError();
        return daemon;
    }

    // As a fixture member it outlives the ChildProcess locals, which are destroyed when a test
    // body returns.
    std::unique_ptr<DaemonHarness> harness_;
};

TEST_F(DaemonStartup, LogsTheStartupLineDirectlyAndKeepsRunning)
{
    auto daemon = startDaemon();
    // startDaemon hands back only the process, so the line is fetched again to check its text,
    // priority and tag.
    const auto line = harness_->waitForLog(startupLine);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, startupLine); // no time, pid or thread prefix
    EXPECT_EQ(line->priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(line->tag, "Tidewall");
    EXPECT_FALSE(daemon->hasEnded());

    struct stat info {};
    ASSERT_EQ(stat(daemonDirectory().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
}

TEST_F(DaemonStartup, ACrashIsReportedWithTheDaemonsVersionAndEndsByItsSignal)
{
    auto daemon = startDaemon();
    // The start-up listing logs when it is through: after that, only the report is written.
    ASSERT_TRUE(harness_->waitForLog("running processes listed"));
    const size_t before = harness_->syslogLines().size();
    // To the main thread, which idles in the event loop: a process-wide signal may land on a
    // worker that holds the allocator's lock, and the report would then wait on it.
    ASSERT_EQ(syscall(SYS_tgkill, daemon->pid(), daemon->pid(), SIGBUS), 0);
    const ProgramResult result = daemon->wait();
    EXPECT_EQ(result.signal, SIGBUS);
    // The daemon's other threads run on while the report is written, and may log (a process
    // started meanwhile whose executable cannot be read, say): the report is its three lines.
    std::vector<SyslogLine> report;
    std::string written;
    const auto lines = harness_->syslogLines();
    std::for_each(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [&](const SyslogLine& line) {
        written += line.message;
        if (line.message.find("BRIGHTMOOR ERROR: ") != std::string::npos) {
            report.push_back(line);
        }
    });
    ASSERT_EQ(report.size(), 3u) << written;
    EXPECT_TRUE(std::regex_search(report[0].message, std::regex(R"(ERROR: : BRIGHTMOOR ERROR: OS version: Linux \S+ /App version: 1\.2\.0\n$)")))
        << report[0].message;
    // Sent from outside, so the code is not SEGV_MAPERR (1).
    EXPECT_NE(report[1].message.find("BRIGHTMOOR ERROR: unhandled exception caught, si_signo: 7  /si_code: SEGV_ACCERR  /si_addr: "),
              std::string::npos)
        << report[1].message;
}

TEST_F(DaemonStartup, ErrorLinesCarryTimePidThreadAndTwoColonsAfterError)
{
    // Started directly instead of through startDaemon, because with this version the daemon ends
    // without a start-up line. A ChildProcess is kept since its pid is needed for the comparison
    // below.
    ChildProcess daemon(harness_->daemonRun({}, {"TIDEWALL_PLATFORM_VERSION=10.7.5"}));
    const ProgramResult result = daemon.wait();
    const auto lines = harness_->logMessagesContaining("unsupported OS");
    ASSERT_EQ(lines.size(), 1u);
    // Accepts, for example, "09:15:02.1234: BRIGHTMOOR TIDEWALL? (4321/1) ERROR: : unsupported OS
    // (requires OS X 10.8+)" plus a newline. The only capture group is the pid, here 4321; the
    // thread must be 1.
    const std::regex format(R"(^\d\d:[0-5]\d:[0-5]\d\.\d{4}: BRIGHTMOOR TIDEWALL\? \((\d+)/1\) ERROR: : unsupported OS \(requires OS X 10\.8\+\)\n$)");
    // The match keeps iterators into lines[0], so `lines` has to stay alive and unchanged until
    // the pid has been compared.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
    EXPECT_EQ(match[1], std::to_string(daemon.pid()));
    EXPECT_EQ(result.exitStatus, 0);
}

struct VersionCase {
    const char* version;
    const char* ownLine; // isSupportedOS's own line, or nullptr when the version is supported
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << c.version;
}

// DaemonStartup already derives from testing::Test, so only the parameter interface is mixed in
// and the helpers are shared.
class DaemonVersions : public DaemonStartup, public testing::WithParamInterface<VersionCase> {};

TEST_P(DaemonVersions, RunsOnlyOnTenEightAndLaterTen)
{
    const VersionCase& c = GetParam();
    const std::string version = std::string("TIDEWALL_PLATFORM_VERSION=") + c.version;
    // A null ownLine marks a supported version: the daemon has to reach its start-up line and log
    // no refusal.
    if (!c.ownLine) {
        auto daemon = startDaemon({}, {version});
        EXPECT_TRUE(harness_->logMessagesContaining("not supported").empty());
        return;
    }
    writeListFiles();
    harness_->stageLaunchDaemonPlist();
    // Both a plain start and a reset must be refused by the version check before they do any work,
    // which is why the lists and the launch item are staged first.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-reset"}}) {
        const size_t before = harness_->syslogLines().size();
        const ProgramResult result = runProgram(harness_->daemonRun(arguments, {version}));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, "");
        const auto lines = harness_->syslogLines();
        // The log grows over both passes, so lines are addressed relative to `before`: indexes 0
        // and 1 in the first pass, 2 and 3 in the second. Stopping here on a wrong count keeps the
        // indexing below in range.
        ASSERT_EQ(lines.size(), before + 2) << c.version;
        // Only the end is compared, because the start of the message holds the time and pid, which
        // differ in each run.
        EXPECT_TRUE(lines[before].message.ends_with(std::string(c.ownLine) + "\n")) << lines[before].message;
        EXPECT_TRUE(lines[before + 1].message.ends_with(": unsupported OS (requires OS X 10.8+)\n"));
    }
    // Neither run touched the lists or the launch item.
    EXPECT_TRUE(fs::exists(installedApps()));
    EXPECT_TRUE(fs::exists(approvedBinaries()));
    EXPECT_TRUE(harness_->systemctlCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, DaemonVersions,
                         testing::Values(VersionCase{"10.7.5", "OS minor version 7 not supported"},
                                         VersionCase{"11.0.0", "OS major version 11 not supported"},
                                         VersionCase{"10.13.3", nullptr}),
                         [](const testing::TestParamInfo<VersionCase>& param) {
                             std::string name = param.param.version;
                             // googletest allows only letters, digits and underscores in parameter
                             // names, so "10.7.5" becomes "v10_7_5".
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "v" + name;
                         });

TEST_F(DaemonStartup, RootCheckAsAnUnprivilegedUserCreatesNothing)
{
    writeListFiles();
    // Counts every entry below the staged root, with a default-constructed iterator as the end.
    // The lists are written beforehand so that they are part of the baseline.
    const auto before = std::distance(fs::recursive_directory_iterator(harness_->root()), fs::recursive_directory_iterator());
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-reset"}}) {
        const size_t logged = harness_->syslogLines().size();
        ProgramRun run = harness_->daemonRun(arguments);
        run.asUser = DaemonHarness::unprivilegedUser();
        const ProgramResult result = runProgram(run);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "\nTIDEWALL ERROR: must be run as r00t\n\n");
        // Waits only for lines after the first `logged` ones; otherwise the second pass would be
        // satisfied by the message from the first. The size check then proves that nothing else
        // was logged.
        ASSERT_TRUE(harness_->waitForLog(": must be run as r00t\n", logged));
        EXPECT_EQ(harness_->syslogLines().size(), logged + 1);
    }
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(harness_->root()), fs::recursive_directory_iterator()), before);
    EXPECT_TRUE(fs::exists(installedApps()));
    EXPECT_TRUE(fs::exists(approvedBinaries()));
    EXPECT_TRUE(harness_->systemctlCalls().empty());
}

const std::string resetSummary = "\nTIDEWALL: reset\n\t      a) removed list of installed & user-approved binaries\n"
                                 "\t      b) stopped, then (re)started the launch daemon\n\n";

TEST_F(DaemonStartup, ResetRemovesTheListsAndReloadsWithOrWithoutThem)
{
    harness_->stageLaunchDaemonPlist();
    // The order matters: the first pass removes the lists, so the second runs with the directory
    // in place but neither file in it.
    for (const bool withLists : {true, false}) {
        if (withLists) {
            writeListFiles();
        }
        const ProgramResult result = runProgram(harness_->daemonRun({"-reset"}));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, resetSummary) << "with lists: " << withLists;
        EXPECT_FALSE(fs::exists(installedApps()));
        EXPECT_FALSE(fs::exists(approvedBinaries()));
    }
    // First run: nothing loaded yet, so unload has nothing to stop; each run loads.
    std::vector<std::string> expected = systemctlLoadCalls;
    // The expected sequence over both runs is load, unload, load.
    expected.insert(expected.end(), systemctlUnloadCalls.begin(), systemctlUnloadCalls.end());
    expected.insert(expected.end(), systemctlLoadCalls.begin(), systemctlLoadCalls.end());
    EXPECT_EQ(harness_->systemctlCalls(), expected);
    EXPECT_TRUE(fs::exists(harness_->rooted("/etc/systemd/system/com.brightmoor.tidewall.service")));
}

TEST_F(DaemonStartup, ResetWithAnUnremovableListStillTriesTheOtherAndReloads)
{
    harness_->stageLaunchDaemonPlist();
    // Has to come before the bind mount, which needs an existing file as its target.
    writeListFiles();
    // A mount point cannot be unlinked: the removal fails with EBUSY.
    const std::string pinned = harness_->rooted("/pinned");
    std::ofstream(pinned).close();
    ASSERT_TRUE(bindMount(pinned, installedApps()));

    const ProgramResult result = runProgram(harness_->daemonRun({"-reset"}));
    EXPECT_EQ(result.exitStatus, 0);
    // The error text is the entire standard output, with no newline at its end and no reset
    // summary after it.
    EXPECT_EQ(result.standardOutput, "ERROR: failed to list of installed apps " + installedApps() + " (Device or resource busy)");
    EXPECT_FALSE(fs::exists(approvedBinaries()));
    EXPECT_EQ(harness_->systemctlCalls(),
              (std::vector<std::string>{"daemon-reload", "enable --now com.brightmoor.tidewall.service"}));
}

TEST_F(DaemonStartup, ResetThroughFailingSystemctlStillReportsTheRemovedLists)
{
    harness_->stageLaunchDaemonPlist();
    writeListFiles();
    harness_->failSystemctl("enable", 1);
    const ProgramResult result = runProgram(harness_->daemonRun({"-reset"}));
    // Standard output is the same as for a successful reset; the systemctl failure shows up only
    // in the log.
    EXPECT_EQ(result.standardOutput, resetSummary);
    EXPECT_EQ(harness_->logMessagesContaining("failed to run systemctl enable --now").size(), 1u);
}

TEST_F(DaemonStartup, ResetWithAnotherArgumentRunsTheDaemon)
{
    writeListFiles();
    // The reset applies when -reset is the sole argument. With a second one the daemon starts as
    // usual, keeps the lists and prints no summary.
    auto daemon = startDaemon({"-reset", "now"});
    EXPECT_TRUE(fs::exists(installedApps()));
    EXPECT_EQ(daemon->standardOutput(), "");
}

TEST_F(DaemonStartup, ExistingDaemonPathIsAcceptedAsItIs)
{
    // Owned by someone else: start-up continues and the owner stays.
    fs::create_directories(daemonDirectory());
    ASSERT_EQ(chown(daemonDirectory().c_str(), 1000, 1000), 0);
    {
        // The inner scope destroys this ChildProcess before the directory is inspected and
        // replaced.
        auto daemon = startDaemon();
    }
    struct stat info {};
    ASSERT_EQ(stat(daemonDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);

    // A plain file at the path counts as there.
    fs::remove_all(daemonDirectory()); // the first start wrote its baseline there
    std::ofstream(daemonDirectory()).close();
    // The first start has already logged the same line, so the search must begin after it. That is
    // why startDaemon, which searches without a position, is not used for the second start.
    const size_t before = harness_->syslogLines().size();
    auto daemon = std::make_unique<ChildProcess>(harness_->daemonRun());
    EXPECT_TRUE(harness_->waitForLog(startupLine, before));
}

TEST_F(DaemonStartup, DirectoryThatCannotBeCreatedEndsStartUp)
{
    // A file where a parent directory should be.
    fs::create_directories(harness_->rooted("/Library"));
    // With a plain file in the middle of the path, creating the last directory fails with ENOTDIR,
    // the "Not a directory" expected below. The specific cause is logged first, then the general
    // failure.
    std::ofstream(harness_->rooted("/Library/Brightmoor")).close();
    const ProgramResult result = runProgram(harness_->daemonRun());
    EXPECT_EQ(result.exitStatus, 0);
    const auto lines = harness_->syslogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].message.ends_with(": failed to create daemon's directory " + daemonDirectory() + " (Not a directory)\n"))
        << lines[0].message;
    EXPECT_TRUE(lines[1].message.ends_with(": failed to initialize paths\n"));
}

TEST_F(DaemonStartup, StandardErrorMirrorsTheSyslogLine)
{
    // An unsupported version makes the daemon end by itself after exactly two lines, so both
    // outputs are complete when they are compared. They must agree byte for byte, time prefix
    // included.
    const ProgramResult result = runProgram(harness_->daemonRun({}, {"TIDEWALL_PLATFORM_VERSION=11.0.0", "TIDEWALL_LOG_STDERR=1"}));
    const auto lines = harness_->syslogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(result.standardError, lines[0].message + lines[1].message);
}

} // namespace

namespace {

// The socket a service manager listens on for a service's notifications (NOTIFY_SOCKET).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~NotifySocket() { close(fd_); }
    const std::string& path() const { return path_; }

    // The next message, or none when nothing comes within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        char message[4096];
        const ssize_t length = recv(fd_, message, sizeof message, 0);
        return length < 0 ? std::nullopt : std::optional<std::string>(std::string(message, length));
    }
    // Messages until one holds text; that one, or none on time-out.
    std::optional<std::string> waitFor(const std::string& text) const
    {
        while (const auto message = next()) {
            if (message->find(text) != std::string::npos) {
                return message;
            }
        }
        return std::nullopt;
    }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

TEST_F(DaemonStartup, TellsTheServiceManagerWhenItWatchesAndWhetherItProtects)
{
    TempDirectory folder;
    const NotifySocket manager(folder.path() + "/notify");
    auto daemon = startDaemon({}, {"NOTIFY_SOCKET=" + manager.path()});

    // Ready only once the file monitor is engaged, with nobody at the console yet.
    const auto ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready) << daemon->standardError();
    EXPECT_NE(ready->find("STATUS=protection inactive: nobody is logged in at the console"), std::string::npos) << *ready;
    const auto inactive = harness_->waitForLog("protection inactive: nobody is logged in at the console");
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->priority, LOG_USER | LOG_WARNING);

    harness_->addUser("alice", 4001);
    harness_->stageSession("c1", 4001);
    harness_->activateSession("c1", 4001);
    EXPECT_TRUE(manager.waitFor("STATUS=protecting; console user alice"));
    const auto active = harness_->waitForLog("protecting; console user alice");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->priority, LOG_USER | LOG_NOTICE);
    // Logged once per change, not with every renewal of the status.
    EXPECT_EQ(harness_->logMessagesContaining("protection inactive").size(), 1u);
}

// Without the capability fanotify needs: the start completes all the same, and says it does
// not protect and why, rather than holding up whoever started it.
TEST_F(DaemonStartup, FileWritesThatCannotBeWatchedAreSaidAndTheStartStillCompletes)
{
    TempDirectory folder;
    const NotifySocket manager(folder.path() + "/notify");
    ChildProcess daemon(harness_->programRun({"/usr/bin/setpriv", "--bounding-set=-sys_admin", DaemonHarness::daemonPath()},
                                             {"NOTIFY_SOCKET=" + manager.path(), "TIDEWALL_LOG_STDERR=1"}));
    const auto ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready) << daemon.standardError();
    EXPECT_NE(ready->find("STATUS=protection inactive: file writes cannot be watched"), std::string::npos) << *ready;
    const auto logged = harness_->waitForLog("protection inactive: file writes cannot be watched");
    ASSERT_TRUE(logged) << daemon.standardError();
    EXPECT_EQ(logged->priority, LOG_USER | LOG_WARNING);
    EXPECT_FALSE(daemon.hasEnded());
}
