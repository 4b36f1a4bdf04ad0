// tidewall-demo: shows the daemon stopping a program that encrypts files, on a machine
// without a desktop. Everything happens in a private mount namespace with a staged root
// (nothing of the host's own setup is touched): a console user "demo" logged in at seat0,
// that user's session bus with a notification server that prints the alert here and reads
// the answer from the keyboard, the real daemon, and the simulator encrypting a scratch folder.
// Run it through scripts/demo (as root).
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SimulatorProgress.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uid_t demoUid = 4242;
constexpr int fileCount = 40;
const std::string binDir = TIDEWALL_BIN_DIR;

void say(const std::string& text)
{
    std::cout << "\033[1m== " << text << "\033[0m" << std::endl;
}

// The daemon's own detection and response lines, as they reach the system log.
class LogEcho {
public:
    explicit LogEcho(const DaemonHarness& harness) : harness_(harness) {}
    void flush()
    {
        const std::vector<SyslogLine> lines = harness_.syslogLines();
        for (; shown_ < lines.size(); ++shown_) {
            const std::string& message = lines[shown_].message;
            if (message.find("BRIGHTMOOR TIDEWALL?") != std::string::npos) {
                std::cout << "   log: " << message.substr(0, message.find_last_not_of('\n') + 1) << std::endl;
            }
        }
    }

private:
    const DaemonHarness& harness_;
    size_t shown_ = 0;
};

// The server is no child of ours: it is ended by its pid and watched until it is gone.
void endServer(pid_t server)
{
    if (server <= 0 || kill(server, SIGTERM) != 0) {
        return;
    }
    for (int i = 0; i < 500 && kill(server, 0) == 0 && processState(server) != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int main()
{
    if (!DaemonHarness::available()) {
        std::cerr << "tidewall-demo: needs root (sudo scripts/demo)\n";
        return 1;
    }
    DaemonHarness harness;
    harness.addUser("demo", demoUid);
    harness.stageSession("c1", demoUid);
    harness.activateSession("c1", demoUid);
    LogEcho log(harness);

    // The notification server shares this terminal: it prints the alert and asks for the answer.
    // It runs as a desktop's would, with no program of ours among its ancestors, so that the
    // daemon (which finds it in the staged package database) takes its answers.
    const pid_t server = startOrphanedShell("exec '" + std::string(TIDEWALL_TEST_HELPER_DIR) +
                                            "/notification-server' --user demo --root '" + harness.root() +
                                            "' --answer ask");
    const std::string busSocket = harness.rooted("/run/user/" + std::to_string(demoUid) + "/bus");
    for (int i = 0; i < 500 && !std::filesystem::exists(busSocket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it print its banner first

    const std::string folder = harness.rooted("/home/demo/Documents");
    std::filesystem::create_directories(folder);
    for (int i = 0; i < fileCount; ++i) {
        std::ofstream out(folder + "/letter" + std::to_string(i) + ".txt");
        for (int line = 0; out.tellp() < 64 * 1024; ++line) {
            out << "Dear reader, this is line " << line << " of letter " << i << ", worth keeping.\n";
        }
    }

    say("starting the Tidewall daemon (console user: demo)");
    ChildProcess daemon(harness.daemonRun());
    if (!harness.waitForLog("monitoring engaging")) {
        std::cerr << "the daemon did not start:\n" << daemon.standardError();
        endServer(server);
        return 1;
    }
    log.flush();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the start-up listing of processes

    const std::string progress = harness.rooted("/simulator-progress");
    say("starting the simulator: it encrypts the " + std::to_string(fileCount) + " files in " + folder +
        " at 20 files per second");
    ChildProcess simulator({{binDir + "/tidewall-simulate", folder, "--rate", "20", "--progress", progress}});

    bool reportedStop = false;
    char lastState = 0;
    while (!simulator.hasEnded()) {
        log.flush();
        const char state = processState(simulator.pid());
        if (state == 'T' && !reportedStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            say("Tidewall suspended the simulator (pid " + std::to_string(simulator.pid()) + ") after it changed " +
                std::to_string(simulatorProgress(progress)) + " of " + std::to_string(fileCount) +
                " files; answer the alert above");
            reportedStop = true;
        } else if (state != 'T' && lastState == 'T') {
            say("the simulator runs again (allowed); it goes on encrypting");
        }
        lastState = state;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const ProgramResult result = simulator.wait();
    log.flush();
    if (result.signal == SIGKILL) {
        say("the simulator was terminated; " + std::to_string(simulatorProgress(progress)) + " of " +
            std::to_string(fileCount) + " files were changed, the rest are untouched");
    } else {
        say("the simulator finished: " + result.standardOutput.substr(0, result.standardOutput.size() - 1) +
            (reportedStop ? " (it was allowed, and is now remembered as approved)" : " (it was never stopped)"));
    }

    daemon.sendSignal(SIGKILL);
    daemon.wait();
    endServer(server);
    say("done; the staged machine is gone with this process");
    return 0;
}
