// The whole daemon against the encrypting simulator, as root on a staged machine (private
// mount namespace, console user, session bus with a notification server): how many files the
// simulator changes before it is suspended, at several rates and file sizes, also when another
// offender's alert is already open; how long after the last file it changed the suspension
// came; and what the daemon costs in CPU and memory while a large archive is unpacked.
#include "Platform/UserSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProcessUsage.h"
#include "tests/support/SimulatorProgress.h"
#include "tests/support/SessionBus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t benchUid = 4201;
const std::string simulatorPath = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";

// The staged machine and the running daemon, set up once for the whole run.
struct Stage {
    std::unique_ptr<DaemonHarness> harness;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<NotificationServer> server;
    std::unique_ptr<ChildProcess> daemon;
    bool ready = false;

    Stage()
    {
        if (!DaemonHarness::available()) {
            return;
        }
        harness = std::make_unique<DaemonHarness>();
        harness->addUser("bench", benchUid);
        harness->stageSession("c1", benchUid);
        harness->activateSession("c1", benchUid);
        const auto user = lookUpUser("bench");
        if (!user) {
            return;
        }
        bus = std::make_unique<SessionBus>(harness->root(), *user);
        // Alerts are answered by the benchmark once it has seen the suspension.
        server = std::make_unique<NotificationServer>(bus->address(), [](const NotificationServer::Notification&) {
            return NotificationServer::Response::leaveOpen();
        });
        daemon = std::make_unique<ChildProcess>(harness->daemonRun());
        ready = bus->running() && server->ready() && harness->waitForLog("monitoring engaging").has_value();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the start-up listing
    }
};

Stage& stage()
{
    static Stage instance;
    return instance;
}

// Files of ordinary text, which the content test passes, written before the simulator starts.
void makeFolder(const std::string& folder, int count, size_t size)
{
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string text;
    while (text.size() < size) {
        text += "an ordinary line of an ordinary document, number " + std::to_string(text.size()) + "\n";
    }
    text.resize(size);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/doc%04d.txt", i);
        std::ofstream(folder + name, std::ios::binary) << text;
    }
}

struct Suspension {
    size_t changed = 0;  // files the simulator changed in all
    double delayMs = 0;  // from its last change (the file that crossed the threshold) to the stop
    bool stopped = false;
};

// Polls the simulator until it is stopped or ends (at most 30 s).
Suspension watchUntilSuspended(ChildProcess& simulator, const std::string& progress)
{
    Suspension result;
    size_t lastProgress = 0;
    Clock::time_point lastChange = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const char processStatus = processState(simulator.pid());
        const size_t now = simulatorProgress(progress);
        if (now != lastProgress) {
            lastProgress = now;
            lastChange = Clock::now();
        }
        if (processStatus == 'T') {
            result.delayMs = std::chrono::duration<double, std::milli>(Clock::now() - lastChange).count();
            result.stopped = true;
            break;
        }
        if (processStatus == 0 || processStatus == 'Z') {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.changed = simulatorProgress(progress);
    return result;
}

// "Terminate" on the next alert once it has come, so that the daemon's line is empty again.
void answerNextAlert(Stage& s, size_t alertsBefore)
{
    if (s.server->waitForNotifications(alertsBefore + 1, std::chrono::seconds(20))) {
        s.server->invokeAction(s.server->notifications()[alertsBefore].id, "default");
    }
}

// args: rate (files per second), file size in bytes, and whether another simulator's alert is
// already open and unanswered when this one starts (1) or not (0).
void SimulatorChangesBeforeSuspension(benchmark::State& state)
{
    Stage& s = stage();
    if (!s.ready) {
        state.SkipWithError("needs root and a daemon that starts");
        return;
    }
    const int rate = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const bool alertOpen = state.range(2) != 0;
    const int count = 200;
    const std::string firstFolder = s.harness->rooted("/bench/first");
    const std::string firstProgress = s.harness->rooted("/bench/first-progress");
    const std::string folder = s.harness->rooted("/bench/docs");
    const std::string progress = s.harness->rooted("/bench/progress");
    double changed = 0;
    double delayMs = 0;
    double stopped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        makeFolder(folder, count, size);
        if (alertOpen) {
            makeFolder(firstFolder, 50, size);
        }
        waitUntilIdle(s.daemon->pid());
        const size_t alertsBefore = s.server->notifications().size();
        std::optional<ChildProcess> first;
        bool firstAsked = false;
        if (alertOpen) {
            first.emplace(ProgramRun{{simulatorPath, firstFolder, "--rate", "50", "--progress", firstProgress}});
            firstAsked = watchUntilSuspended(*first, firstProgress).stopped &&
                         s.server->waitForNotifications(alertsBefore + 1, std::chrono::seconds(20));
        }
        state.ResumeTiming();

        ChildProcess simulator({{simulatorPath, folder, "--rate", std::to_string(rate), "--progress", progress}});
        const Suspension seen = watchUntilSuspended(simulator, progress);
        changed += static_cast<double>(seen.changed);
        delayMs += seen.delayMs;
        stopped += seen.stopped && (firstAsked || !alertOpen);

        state.PauseTiming();
        // "Terminate" on each alert in turn, so that the daemon's line is empty before the next round.
        const size_t alerts = (firstAsked ? 1 : 0) + (seen.stopped ? 1 : 0);
        for (size_t i = 0; i < alerts; ++i) {
            answerNextAlert(s, alertsBefore + i);
        }
        for (ChildProcess* program : {first ? &*first : nullptr, &simulator}) {
            if (program) {
                program->sendSignal(SIGKILL);
                program->wait();
            }
        }
        state.ResumeTiming();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["files_changed"] = changed / rounds;
    state.counters["stopped_share"] = stopped / rounds;
    state.counters["stop_delay_ms"] = stopped > 0 ? delayMs / stopped : -1;
}
BENCHMARK(SimulatorChangesBeforeSuspension)
    ->ArgsProduct({{50, 300, 1000}, {4096, 1 << 20}, {0}})
    ->ArgsProduct({{50, 300, 1000}, {4096}, {1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Unpacks an archive of /usr/share and /usr/include with the system's tar, run from an
// orphaned shell (so no untrusted program is its ancestor), and samples the daemon meanwhile.
void DaemonCostWhileUnpackingAnArchive(benchmark::State& state)
{
    Stage& s = stage();
    if (!s.ready) {
        state.SkipWithError("needs root and a daemon that starts");
        return;
    }
    const std::string work = s.harness->rooted("/bench/unpack");
    const std::string archive = s.harness->rooted("/bench/usr.tar");
    std::filesystem::create_directories(work);
    if (!std::filesystem::exists(archive)) {
        runProgram({{"/bin/tar", "-cf", archive, "-C", "/usr", "share", "include"}});
    }
    double cpuShare = 0;
    double peakRss = 0;
    double files = 0;
    const size_t alertsBefore = s.server->notifications().size();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        const ProcessUsage before = processUsage(s.daemon->pid());
        peakRss = std::max(peakRss, before.residentMiB);
        state.ResumeTiming();

        const auto start = Clock::now();
        const std::string done = work + "/.done";
        startOrphanedShell("/bin/tar -xf " + archive + " -C " + work + "; : > " + done);
        while (!std::filesystem::exists(done)) {
            peakRss = std::max(peakRss, processUsage(s.daemon->pid()).residentMiB);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Let the daemon catch up with what is queued.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const ProcessUsage after = processUsage(s.daemon->pid());
        peakRss = std::max(peakRss, after.residentMiB);
        cpuShare += (after.cpuSeconds - before.cpuSeconds) / wall;

        state.PauseTiming();
        files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
            files += entry.is_regular_file();
        }
        state.ResumeTiming();
    }
    state.counters["daemon_cpu_share"] = cpuShare / static_cast<double>(state.iterations());
    state.counters["daemon_peak_rss_mib"] = peakRss;
    state.counters["files_unpacked"] = files;
    state.counters["alerts"] = static_cast<double>(s.server->notifications().size() - alertsBefore);
}
BENCHMARK(DaemonCostWhileUnpackingAnArchive)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
