// Processes that write one file and end at once, on the kernel's process source: the daemon
// knows every one of them by the file it ran, however soon it was gone.
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/OrphanedShell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <iostream>
#include <thread>

namespace {

constexpr uid_t aliceUid = 4101;

// The daemon's count of file events read, from the line SIGUSR1 has it write.
unsigned long long eventsRead(const DaemonHarness& harness, const ChildProcess& daemon)
{
    const std::size_t from = harness.syslogLines().size();
    daemon.sendSignal(SIGUSR1);
    const auto line = harness.waitForLog("counters: events read ", from);
    return line ? std::stoull(line->message.substr(line->message.find("events read ") + 12)) : 0;
}

TEST(ShortLivedWriters, AThousandProcessesThatEndRightAfterOneWriteAreAllKnownByTheirExecutable)
{
    if (!DaemonHarness::available()) {
        GTEST_SKIP() << "needs root";
    }
    DaemonHarness harness;
    harness.addUser("alice", aliceUid);
    harness.stageSession("c1", aliceUid);
    harness.activateSession("c1", aliceUid);
    const std::string folder = harness.rooted("/home/alice/Documents");
    std::filesystem::create_directories(folder);

    ChildProcess daemon(harness.daemonRun({}, {"TIDEWALL_LOG_STDERR=1", "TIDEWALL_PROCESS_SOURCE=tracepoints"}));
    ASSERT_TRUE(harness.waitForLog("processes are learnt from the kernel's tracepoints")) << daemon.standardError();
    ASSERT_TRUE(harness.waitForLog("running processes listed", 0, std::chrono::seconds(60))) << daemon.standardError();
    // SIGUSR1 is taken once the main loop runs, a moment after the listing may have ended.
    ASSERT_TRUE(harness.waitForLog("protecting; console user alice")) << daemon.standardError();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const unsigned long long before = eventsRead(harness, daemon);

    // Each writer is a shell of its own that leaves a file named by its pid and ends; the loop
    // runs from a shell no program of the test started, so nothing untrusted is above them.
    const std::string done = harness.rooted("/writers-done");
    startOrphanedShell("i=0; while [ $i -lt 1000 ]; do /bin/sh -c 'printf \"%2048s\" x > " + folder +
                       "/$$'; i=$((i+1)); done; touch " + done);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(120)));
    std::set<std::string> writers;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        writers.insert(entry.path().filename().string());
    }
    ASSERT_EQ(writers.size(), 1000u);
    // Read by now, and past the wait after which an unannounced writer is given up on.
    ASSERT_TRUE(eventually([&] { return eventsRead(harness, daemon) >= before + 1000; }, std::chrono::seconds(60)))
        << daemon.standardError();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto pidAfter = [](const std::string& message, const std::string& head) {
        const std::size_t at = message.find(head);
        std::size_t end = at + head.size();
        while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) {
            ++end;
        }
        return message.substr(at + head.size(), end - at - head.size());
    };
    std::vector<std::string> unknown;
    for (const std::string& message : harness.logMessagesContaining(" ended before it was known")) {
        if (const std::string pid = pidAfter(message, "writer "); writers.contains(pid)) {
            unknown.push_back(pid + " ended before it was known");
        }
    }
    for (const std::string& message : harness.logMessagesContaining("failed to open executable of ")) {
        if (const std::string pid = pidAfter(message, "failed to open executable of "); writers.contains(pid)) {
            unknown.push_back(pid + " known without its executable");
        }
    }
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " of 1000, the first: " << unknown.front();
    if (HasFailure()) {
        std::cout << "daemon's log:\n" << daemon.standardError();
    }
    daemon.sendSignal(SIGKILL);
    daemon.wait();
}

} // namespace
