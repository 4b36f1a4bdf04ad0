// tidewall-status on the real daemon, run as root on a staged machine: before the daemon runs,
// while it catches the simulator (its counters moved, the alert waiting, the console user), its
// counters in the log on SIGUSR1, and once it has ended.
#include "Daemon/DaemonStatus.h"
#include "Platform/UserSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SessionBus.h"
#include "tests/support/UserNotificationServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr uid_t aliceUid = 4102;

struct StatusRun {
    ProgramResult result;
    std::map<std::string, std::string> fields; // each "label: value" line
};

StatusRun runStatus(const DaemonHarness& harness)
{
    StatusRun run{runProgram(harness.programRun({std::string(TIDEWALL_BIN_DIR) + "/tidewall-status"})), {}};
    std::istringstream lines(run.result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        if (colon != std::string::npos && value != std::string::npos) {
            run.fields[line.substr(0, colon)] = line.substr(value);
        }
    }
    return run;
}

std::uint64_t number(const StatusRun& run, const std::string& label)
{
    const auto found = run.fields.find(label);
    return found == run.fields.end() ? 0 : std::stoull(found->second);
}

TEST(TidewallStatus, ShowsTheRunningDaemonsCountersAndSaysWhenNoneRuns)
{
    if (!DaemonHarness::available()) {
        GTEST_SKIP() << "needs root";
    }
    DaemonHarness harness;
    harness.addUser("alice", aliceUid);
    harness.stageSession("c1", aliceUid);
    harness.activateSession("c1", aliceUid);
    const std::optional<platform::UserIdentity> alice = platform::lookUpUser("alice");
    ASSERT_TRUE(alice);
    SessionBus bus(harness.root(), *alice);
    ASSERT_TRUE(bus.running());
    UserNotificationServer server(bus,
                              [](const NotificationServer::Notification&) { return NotificationServer::Response::leaveOpen(); });
    ASSERT_TRUE(server.ready());
    harness.joinSession(server.pid(), "c1", aliceUid);

    const StatusRun before = runStatus(harness);
    EXPECT_EQ(before.result.exitStatus, 1);
    EXPECT_THAT(before.result.standardError, HasSubstr("the daemon is not running"));

    // Letters, written before the daemon runs (this test is an untrusted writer too).
    const std::string documents = harness.rooted("/home/alice/Documents");
    std::filesystem::create_directories(documents);
    for (int i = 0; i < 40; ++i) {
        std::string letter;
        while (letter.size() < 16 * 1024) {
            letter += "paragraph " + std::to_string(letter.size()) + " of a letter worth keeping\n";
        }
        std::ofstream(documents + "/doc" + std::to_string(i) + ".txt") << letter;
    }
    ChildProcess daemon(harness.daemonRun({}, {"TIDEWALL_LOG_STDERR=1"}));
    ASSERT_TRUE(harness.waitForLog("running processes listed", 0, 60s)) << daemon.standardError();

    // A run of 8 s, which a daemon on a loaded machine still stops while it runs.
    ChildProcess simulator(ProgramRun{{std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate", documents, "--rate", "5",
                                       "--progress", harness.rooted("/progress")}});
    ASSERT_TRUE(server.waitForNotifications(1, 20s)) << daemon.standardError();
    EXPECT_TRUE(waitForProcessState(simulator.pid(), 'T'));

    // The file is renewed every few seconds: wait for the one that has the alert in it.
    StatusRun during;
    EXPECT_TRUE(eventually(
        [&] {
            during = runStatus(harness);
            return number(during, "alerts waiting for an answer") == 1;
        },
        20s))
        << during.result.standardOutput << during.result.standardError;
    EXPECT_EQ(during.result.exitStatus, 0) << during.result.standardError;
    EXPECT_EQ(during.fields["daemon"], "running, pid " + std::to_string(daemon.pid()));
    EXPECT_EQ(during.fields["console user"], "alice");
    EXPECT_GE(number(during, "events read"), 2u);
    EXPECT_GE(number(during, "analysed"), 2u);
    EXPECT_GE(number(during, "found encrypted"), 2u);
    EXPECT_EQ(number(during, "alerts raised"), 1u);
    EXPECT_EQ(number(during, "alerts not shown"), 0u);
    EXPECT_GE(number(during, "processes known"), 1u);
    EXPECT_GE(number(during, "executables and scripts known"), 1u);
    EXPECT_GE(number(during, "classifications"), 1u);
    EXPECT_GE(number(during, "events read"), number(during, "refused as read") + number(during, "queued"));
    EXPECT_GE(number(during, "queued"), number(during, "analysed"));

    EXPECT_EQ(during.fields["protection"], "protecting; console user alice");
    EXPECT_THAT(during.fields["store of kept originals"], testing::MatchesRegex("[0-9]+ \\([0-9]+\\.[0-9] MiB of 2048\\.0 MiB\\)"));
    // The same through the command for people, as one JSON document.
    const ProgramResult json =
        runProgram(harness.programRun({std::string(TIDEWALL_BIN_DIR) + "/tidewall", "status", "--json"}));
    ASSERT_EQ(json.exitStatus, 0) << json.standardError;
    const auto document = nlohmann::json::parse(json.standardOutput);
    EXPECT_EQ(document.at("pid"), daemon.pid());
    EXPECT_EQ(document.at("protecting"), true);
    EXPECT_EQ(document.at("consoleUser"), "alice");
    EXPECT_EQ(document.at("counters").at("alertsRaised"), 1u);
    EXPECT_EQ(document.at("keptOriginals").at("limit"), std::uint64_t{2} << 30);
    // Nothing in it is secret: anyone may look.
    std::filesystem::permissions(harness.root(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    ProgramRun asNobody = harness.programRun({std::string(TIDEWALL_BIN_DIR) + "/tidewall", "status"});
    asNobody.asUser = DaemonHarness::unprivilegedUser();
    const ProgramResult unprivileged = runProgram(asNobody);
    EXPECT_EQ(unprivileged.exitStatus, 0) << unprivileged.standardError;
    EXPECT_THAT(unprivileged.standardOutput, HasSubstr("protecting; console user alice"));

    // SIGUSR1: the same counters in one line of the log.
    const std::size_t from = harness.syslogLines().size();
    daemon.sendSignal(SIGUSR1);
    const auto line = harness.waitForLog("counters: events read ", from);
    ASSERT_TRUE(line) << daemon.standardError();
    EXPECT_THAT(line->message, HasSubstr(", alerts raised 1, "));
    EXPECT_FALSE(daemon.hasEnded()) << "the signal only asks for the line";

    daemon.sendSignal(SIGKILL);
    daemon.wait();
    simulator.sendSignal(SIGKILL);
    const StatusRun after = runStatus(harness);
    EXPECT_EQ(after.result.exitStatus, 1);
    EXPECT_THAT(after.result.standardError,
                HasSubstr("the daemon is not running (its last status, of "));
    EXPECT_THAT(after.result.standardError, HasSubstr("written by pid " + std::to_string(daemon.pid()) + ", which has ended"));
}

// A run directory that cannot be made (a file in its place): the daemon runs on, says so once
// however often it tries again, and tidewall-status says why it has nothing to show.
TEST(TidewallStatus, AStatusThatCannotBeWrittenIsLoggedOnceAndExplained)
{
    if (!DaemonHarness::available()) {
        GTEST_SKIP() << "needs root";
    }
    DaemonHarness harness;
    std::filesystem::create_directories(harness.rooted("/run"));
    std::ofstream(harness.rooted("/run/com.brightmoor.tidewall")) << "in the way\n";
    ChildProcess daemon(harness.daemonRun({}, {"TIDEWALL_LOG_STDERR=1"}));
    ASSERT_TRUE(harness.waitForLog("failed to write the daemon's status ", 0, 60s)) << daemon.standardError();
    std::this_thread::sleep_for(2 * StatusFile::renewalInterval + 1s); // two more tries
    EXPECT_FALSE(daemon.hasEnded());
    EXPECT_EQ(harness.logMessagesContaining("failed to write the daemon's status ").size(), 1u);

    const StatusRun run = runStatus(harness);
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_THAT(run.result.standardError, HasSubstr("cannot read " + StatusFile::pathUnder(harness.root()) + " (Not a directory)"));
    daemon.sendSignal(SIGKILL);
    daemon.wait();
}

} // namespace
