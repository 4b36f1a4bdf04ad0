// tidewall-demo: shows the daemon stopping a program that encrypts files, on a machine
// without a desktop. Everything happens in a private mount namespace with a staged root
// (nothing of the host's own setup is touched): a console user "demo" logged in at seat0,
// that user's session bus with a notification server that shows the alert here, the real
// daemon, and the simulator encrypting a scratch folder. Run it through scripts/demo (as root).
//
// This program alone writes to the terminal: the notification server's alert and prompt, the
// daemon's log lines and what happened, each in the order it happened. The answer is read from
// standard input once the alert is shown (typed, or waiting there already) and handed to the
// server; while the prompt waits, log lines are held back so that they never run into it.
#include "Shared/InstalledLayout.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SimulatorProgress.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr uid_t demoUid = 4242;
constexpr int fileCount = 40;
// Slow enough (a run of 8 s) that a daemon on a busy machine stops it while it runs.
constexpr int filesPerSecond = 5;
const std::string binDir = TIDEWALL_BIN_DIR;

void say(const std::string& text)
{
    std::cout << "\033[1m== " << text << "\033[0m" << std::endl;
}

// The daemon's lines that tell what it did, as they reach the system log.
constexpr std::string_view suspendedLine = "suspending and alerting user";
constexpr std::string_view allowedLine = "user responded with 'resume' (allow)";
constexpr std::string_view terminatedLine = "user responded with 'terminate'";

// The notification server, run with its input and output through this program.
class AlertServer {
public:
    explicit AlertServer(const std::string& root)
    {
        int toServer[2];
        int fromServer[2];
        if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // It runs as a desktop's server would, with no program of ours among its ancestors, so
        // that the daemon (which finds it in the staged package database) takes its answers.
        pid_ = startOrphanedShell("exec '" + std::string(TIDEWALL_TEST_HELPER_DIR) + "/notification-server' --user demo"
                                  " --root '" + root + "' --answer ask",
                                  ShellSession::inherited, toServer[0], fromServer[1]);
        close(toServer[0]);
        close(fromServer[1]);
        input_ = toServer[1];
        output_ = fromServer[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~AlertServer()
    {
        if (input_ >= 0) {
            close(input_);
        }
        close(output_);
        // No child of ours: ended by its pid and watched until it is gone.
        if (pid_ > 0 && kill(pid_, SIGTERM) == 0) {
            for (int i = 0; i < 500 && kill(pid_, 0) == 0 && processState(pid_) != 'Z'; ++i) {
                usleep(10000);
            }
        }
    }

    // What the server has printed since last asked.
    std::string takeOutput()
    {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(output_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    pid_t pid() const { return pid_; }
    void answer(const std::string& line) { writeAll(input_, line + "\n"); }
    // No answer will come: the server leaves the alert open.
    void endAnswers()
    {
        close(input_);
        input_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Lines of standard input, read without waiting.
class AnswerReader {
public:
    // A whole line when one has come; none while it is still being typed.
    std::optional<std::string> line()
    {
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string answer = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return answer;
            }
            pollfd ready{0, POLLIN, 0};
            if (ended_ || poll(&ready, 1, 0) <= 0) {
                return std::nullopt;
            }
            char buffer[256];
            const ssize_t got = read(0, buffer, sizeof buffer);
            if (got <= 0) {
                ended_ = true;
                if (!pending_.empty()) {
                    return std::exchange(pending_, {});
                }
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    bool ended() const { return ended_ && pending_.empty(); }

private:
    std::string pending_;
    bool ended_ = false;
};

struct Seen {
    bool suspended = false;
    bool allowed = false;
    bool terminated = false;
};

class Demo {
public:
    Demo(DaemonHarness& harness, AlertServer& server, const std::string& progress)
        : harness_(harness), server_(server), progress_(progress)
    {
    }

    // Shows the daemon's new log lines, and after each one that marks a step what it means.
    void showLog(pid_t simulator)
    {
        const std::vector<SyslogLine> lines = harness_.syslogLines();
        for (; shown_ < lines.size(); ++shown_) {
            const std::string& message = lines[shown_].message;
            if (message.find("BRIGHTMOOR TIDEWALL?") == std::string::npos) {
                continue;
            }
            std::cout << "   log: " << message.substr(0, message.find_last_not_of('\n') + 1) << std::endl;
            if (message.find(suspendedLine) != std::string::npos && !seen.suspended) {
                seen.suspended = true;
                // The answer is handed over by this program alone, so the simulator stays stopped
                // until then and its count holds still.
                waitForProcessState(simulator, 'T', 5);
                say("Tidewall suspended the simulator (pid " + std::to_string(simulator) + ") after it changed " +
                    std::to_string(simulatorProgress(progress_)) + " of " + std::to_string(fileCount) +
                    " files; its alert follows");
            } else if (message.find(allowedLine) != std::string::npos) {
                seen.allowed = true;
                say("you allowed it: the simulator runs again and goes on encrypting");
            } else if (message.find(terminatedLine) != std::string::npos) {
                seen.terminated = true;
                say("you chose Terminate: Tidewall kills the simulator");
            }
        }
    }

    // Shows what the notification server printed; true once it waits for an answer. An alert
    // is shown whole with its prompt, and only after the daemon's line that it suspended the
    // writer.
    bool showAlert(pid_t simulator)
    {
        serverText_ += server_.takeOutput();
        const bool prompt = serverText_.ends_with("\n> ");
        if (serverText_.empty() || (!prompt && serverText_.find("notification ") != std::string::npos)) {
            return false;
        }
        if (!seen.suspended) {
            harness_.waitForLog(std::string(suspendedLine), shown_, std::chrono::seconds(2));
            showLog(simulator);
        }
        std::cout << serverText_ << std::flush;
        serverText_.clear();
        return prompt;
    }

    Seen seen;

private:
    DaemonHarness& harness_;
    AlertServer& server_;
    const std::string progress_;
    std::size_t shown_ = 0;
    std::string serverText_;
};

void writeLetters(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < fileCount; ++i) {
        std::ofstream out(folder + "/letter" + std::to_string(i) + ".txt");
        for (int line = 0; out.tellp() < 64 * 1024; ++line) {
            out << "Dear reader, this is line " << line << " of letter " << i << ", worth keeping.\n";
        }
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

    AlertServer server(harness.root());
    harness.joinSession(server.pid(), "c1", demoUid); // a desktop's server, of the console's session
    const std::string busSocket = harness.rooted("/run/user/" + std::to_string(demoUid) + "/bus");
    for (int i = 0; i < 500 && !std::filesystem::exists(busSocket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.takeOutput(); // its banner, which is about running it by hand

    const std::string folder = harness.rooted("/home/demo/Documents");
    writeLetters(folder);

    say("starting the Tidewall daemon (console user: demo)");
    ChildProcess daemon(harness.daemonRun());
    if (!harness.waitForLog("monitoring engaging")) {
        std::cerr << "the daemon did not start:\n" << daemon.standardError();
        return 1;
    }
    const std::string progress = harness.rooted("/simulator-progress");
    Demo demo(harness, server, progress);
    demo.showLog(-1);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the start-up listing of processes

    say("starting the simulator: it encrypts the " + std::to_string(fileCount) + " files in " + folder +
        " at " + std::to_string(filesPerSecond) + " files per second");
    ChildProcess simulator(
        {{binDir + "/tidewall-simulate", folder, "--rate", std::to_string(filesPerSecond), "--progress", progress}});

    AnswerReader answers;
    bool waitingForAnswer = false;
    bool unanswered = false;
    while (!simulator.hasEnded()) {
        if (!waitingForAnswer) {
            demo.showLog(simulator.pid());
        }
        waitingForAnswer = demo.showAlert(simulator.pid()) || waitingForAnswer;
        if (waitingForAnswer) {
            if (const auto answer = answers.line()) {
                if (!isatty(0)) {
                    std::cout << *answer << std::endl; // what a terminal would have echoed
                }
                server.answer(*answer);
                waitingForAnswer = false;
            } else if (answers.ended()) {
                unanswered = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (unanswered) {
        std::cout << std::endl;
        say("no answer came (the input ended): the simulator stays suspended until the demo ends it");
        simulator.sendSignal(SIGKILL);
    }
    const ProgramResult result = simulator.wait();
    demo.showLog(simulator.pid());
    const std::string changed = std::to_string(simulatorProgress(progress)) + " of " + std::to_string(fileCount);
    if (unanswered) {
        say("the demo ended the simulator; " + changed + " files were changed");
    } else if (result.signal == SIGKILL) {
        say("the simulator was terminated; " + changed + " files were changed, the rest are untouched");
    } else {
        std::string outcome = "the simulator finished: " + result.standardOutput.substr(0, result.standardOutput.size() - 1);
        if (!demo.seen.suspended) {
            outcome += "; Tidewall never stopped it";
        } else if (demo.seen.allowed) {
            // The approval is in the staged machine's list, which goes with it.
            const std::string approvals =
                harness.rooted(std::string(layout::daemonDirectory) + "/" + std::string(layout::approvedBinariesName));
            const bool saved = readWholeFile(approvals).value_or("").find("tidewall-simulate") != std::string::npos;
            outcome += saved ? "; the daemon saved your approval in the staged machine's approvedBinaries.plist, which "
                               "goes with it"
                             : "; the approval was not saved (the log says why)";
        }
        say(outcome);
    }

    daemon.sendSignal(SIGKILL);
    daemon.wait();
    say("done; the staged machine is gone with this process");
    return 0;
}
