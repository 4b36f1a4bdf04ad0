// The whole daemon on a staged machine (private mount namespace, console user, session bus
// with a notification server), as root: how many files the simulator changes before it is
// suspended, at several rates and file sizes, idle and with the machine loaded, also when
// another offender's alert is already open, and how long after the last file it changed the
// suspension came; the documents lost to attacks that write faster than their events are read;
// the daemon's CPU time per 1000 file
// events of a packaged and of an unpackaged writer; the file events per second the monitor
// takes without losing any; and the daemon's CPU time per fork+exec.
//
// Every writer and load is a shell whose ancestors end at the first process, in a session of
// its own that is killed whole when its benchmark ends, and that ends by itself once this
// program is gone. The daemon watches every filesystem of the machine and skips files
// outside its staged root, so other programs' writes and processes cost it CPU too: each
// CPU figure has that background (measured just before, over a few seconds) taken off, and
// each figure says what the machine's load was.
#include "Platform/UserSession.h"
#include "Daemon/DocumentChanges.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/DebuggerCommands.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/UserNotificationServer.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProcessUsage.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/SimulatorProgress.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

using platform::lookUpUser;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t benchUid = 4201;
const std::string simulatorPath = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";

// Writes count files of one byte into a folder, at a rate (files per second; 0: flat out),
// and prints the seconds it took. Run as perl's command string (-e), not as a script file: a
// script no package lists makes its interpreter's writes untrusted, and these are meant to
// be a trusted writer's.
constexpr const char* pacedWriterScript = R"(use strict;
use Time::HiRes qw(time sleep);
my ($dir, $rate, $count) = @ARGV;
my $start = time;
for my $i (1 .. $count) {
    open(my $file, '>', "$dir/f$i") or die "$dir/f$i: $!";
    print $file "x";
    close($file);
    if ($rate > 0 && $i % 64 == 0) {
        my $ahead = $start + $i / $rate - time;
        sleep($ahead) if $ahead > 0;
    }
}
printf "%.6f\n", time - $start;
)";

// The staged machine and the running daemon, set up once for the whole run. What the
// benchmarks write goes to a tmpfs under the staged root (so that the daemon acts on it);
// what they only read or keep for themselves (archives, scripts, reports) lies outside it.
struct Stage {
    std::unique_ptr<DaemonHarness> harness;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<UserNotificationServer> server;
    TempDirectory outside;
    std::string archive;      // /usr/include: text, which the content test passes
    std::string copiedTar;    // the system's tar, but no package lists it
    std::string pacedWriter;  // pacedWriterScript
    std::string copySource;   // what the cp loads copy
    std::unique_ptr<ChildProcess> daemon;
    bool ready = false;

    Stage()
    {
        if (!DaemonHarness::available()) {
            return;
        }
        harness = std::make_unique<DaemonHarness>();
        // A home on the staged tmpfs: its files are the user's documents, which every writer's
        // events are kept for.
        harness->addUser("bench", benchUid, "/bench/home");
        harness->stageSession("c1", benchUid);
        harness->activateSession("c1", benchUid);
        const auto user = lookUpUser("bench");
        if (!user || !mountTmpfs(harness->rooted("/bench"), "size=4g,mode=0755")) {
            return;
        }
        bus = std::make_unique<SessionBus>(harness->root(), *user);
        // Alerts are answered by the benchmark once it has seen the suspension, through a server
        // the daemon takes answers from: the user's packaged one, in the console's session.
        server = std::make_unique<UserNotificationServer>(*bus, [](const NotificationServer::Notification&) {
            return NotificationServer::Response::leaveOpen();
        });
        if (!server->ready()) {
            return;
        }
        harness->joinSession(server->pid(), "c1", benchUid);
        archive = outside.path() + "/include.tar";
        if (runProgram({{"/bin/tar", "-cf", archive, "-C", "/usr", "include"}}).exitStatus != 0) {
            return;
        }
        copiedTar = copyOfProgram(outside, "/bin/tar", "tar");
        pacedWriter = outside.write("paced-writer.pl", pacedWriterScript);
        copySource = outside.write("copied.txt", std::string(16 * 1024, 'c'));
        ready = bus->running() && server->ready() && startDaemon();
    }

    // Starts the daemon and waits until it watches; false when it did not get that far.
    bool startDaemon()
    {
        // The daemon's log also goes to a file of the run's own, which outlives a run that
        // ends abruptly (the file is removed with the rest when the run ends normally).
        ProgramRun run = harness->daemonRun({}, {"TIDEWALL_LOG_STDERR=1"});
        const std::string log = outside.path() + "/daemon.log";
        run.beforeExec = [log] {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
            }
        };
        const std::size_t logFrom = harness->syslogLines().size();
        daemon = std::make_unique<ChildProcess>(run);
        std::fprintf(stderr, "daemon: pid %d (keeper %d), log %s\n", daemon->pid(), daemon->keeperPid(), log.c_str());
        return harness->waitForLog("monitoring engaging", logFrom).has_value() &&
               harness->waitForLog("running processes listed", logFrom, std::chrono::seconds(60)).has_value();
    }
};

Stage& stage()
{
    static Stage instance;
    return instance;
}

// The stage, or none (and the benchmark skipped) when it could not be set up.
Stage* readyStage(benchmark::State& state)
{
    if (!stage().ready) {
        state.SkipWithError("needs root and a daemon that starts");
        return nullptr;
    }
    return &stage();
}

// A shell run for a benchmark (a writer or a load): its ancestors end at the first process,
// so the daemon trusts it as it would a shell of the machine's own, and it leads a session of
// its own, which stop() (or the end of the object) kills whole. A load's script runs as
// "while this program lives: script", so that it outlives a crashed benchmark by one round
// of its script at most; a writer's runs once.
class BenchShell {
public:
    explicit BenchShell(const std::string& script, bool loop)
    {
        // This program is alive while its pid has its start time (field 22 of its stat, whose
        // name field holds no space); read by the shell itself, without a process per round.
        const std::string alive = "{ read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ started _ < /proc/" +
                                  std::to_string(getpid()) + "/stat && [ \"$started\" = " + startTimeOf(getpid()) +
                                  " ]; } 2>/dev/null";
        const std::string text = "exec >/dev/null 2>&1; " +
                                 (loop ? "while " + alive + "; do " + script + "; done" : script);
        session_ = startOrphanedShell(text, ShellSession::own);
        startTime_ = startTimeOf(session_);
    }
    ~BenchShell() { stop(); }
    BenchShell(const BenchShell&) = delete;
    BenchShell& operator=(const BenchShell&) = delete;

    bool started() const { return session_ > 0 && !startTime_.empty(); }

    // Kills the session, as long as its leader is still the shell started here (alive or a
    // zombie not yet reaped): a number handed out again is never signalled.
    void stop()
    {
        if (started() && startTimeOf(session_) == startTime_) {
            kill(-session_, SIGKILL);
        }
        startTime_.clear();
    }

private:
    // Field 22 of /proc/PID/stat, the start time in clock ticks since boot; empty when gone.
    static std::string startTimeOf(pid_t pid)
    {
        const std::vector<std::string> fields = pid > 0 ? procStatFields(pid) : std::vector<std::string>();
        return fields.size() > 19 ? fields[19] : std::string();
    }

    pid_t session_ = -1;
    std::string startTime_;
};

// The loads of the machine that the simulator is measured under.
enum Load : int64_t { noLoad, cpuBound, loopingTars, copyLoopsAndCpuBound };

std::vector<std::unique_ptr<BenchShell>> startLoad(Load load)
{
    const Stage& s = stage();
    std::vector<std::unique_ptr<BenchShell>> shells;
    const auto start = [&](const std::string& script) { shells.push_back(std::make_unique<BenchShell>(script, true)); };
    if (load == cpuBound || load == copyLoopsAndCpuBound) {
        for (int i = 0; i < 15; ++i) {
            start("i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done");
        }
    }
    if (load == loopingTars) {
        for (int i = 0; i < 4; ++i) {
            const std::string into = s.harness->rooted("/bench/load/tar" + std::to_string(i));
            std::filesystem::create_directories(into);
            start("/bin/tar -xf " + s.archive + " -C " + into);
        }
    }
    if (load == copyLoopsAndCpuBound) {
        for (int i = 0; i < 2; ++i) {
            const std::string into = s.harness->rooted("/bench/load/cp" + std::to_string(i));
            std::filesystem::create_directories(into);
            // A short-lived writer per file, under a name of its own.
            start("n=0; while [ $n -lt 1000 ]; do /bin/cp " + s.copySource + " " + into + "/f$n; n=$((n+1)); done");
        }
    }
    return shells;
}

// The machine's load: the one-minute average, and the runnable processes right now.
double loadAverage()
{
    double oneMinute = -1;
    std::ifstream("/proc/loadavg") >> oneMinute;
    return oneMinute;
}

double statValue(const std::string& name)
{
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.starts_with(name + " ")) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Load figures over a run: samples of the runnable processes, and the one-minute average at
// the end.
struct LoadSamples {
    double runnableSum = 0;
    double samples = 0;
    void sample()
    {
        runnableSum += statValue("procs_running");
        ++samples;
    }
    void report(benchmark::State& state) const
    {
        state.counters["load1"] = loadAverage();
        state.counters["runnable"] = samples > 0 ? runnableSum / samples : -1;
    }
};

double daemonCpu()
{
    return processCpuSeconds(stage().daemon->pid());
}

// The daemon's CPU share (CPU seconds per second) from the rest of the machine, while the
// benchmark itself does nothing.
double backgroundCpuShare()
{
    waitUntilIdle(stage().daemon->pid());
    const double before = daemonCpu();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return (daemonCpu() - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls for a file (or for the deadline) and samples the load meanwhile.
bool waitForFile(const std::string& path, std::chrono::seconds limit, LoadSamples& load)
{
    const auto deadline = Clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        load.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Files of ordinary text, which the content test passes, put in place before the simulator
// starts. This program writes them outside the staged root (where the daemon skips them) and
// a packaged cp from a shell of the machine's own copies them in: the daemon tests a file's
// contents as they are when it comes to it, so under load it would read the simulator's
// encryption of a file this program had written, and suspend this program for it.
bool makeFolder(const std::string& folder, int count, size_t size, std::optional<uid_t> owner = std::nullopt)
{
    const Stage& s = stage();
    const std::string original = s.outside.path() + "/docs-" + std::to_string(count) + "-" + std::to_string(size);
    if (!std::filesystem::exists(original)) {
        std::filesystem::create_directories(original);
        std::string text;
        while (text.size() < size) {
            text += "an ordinary line of an ordinary document, number " + std::to_string(text.size()) + "\n";
        }
        text.resize(size);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/doc%04d.txt", i);
            std::ofstream(original + name, std::ios::binary) << text;
        }
    }
    const std::string done = s.outside.path() + "/docs-copied";
    std::filesystem::remove(done);
    const std::string chown = owner ? " && /bin/chown -R " + std::to_string(*owner) + ":" + std::to_string(*owner) + " " + folder : "";
    BenchShell copy("/bin/rm -rf " + folder + " && /bin/cp -r " + original + " " + folder + chown + " && : > " + done, false);
    LoadSamples ignored;
    return copy.started() && waitForFile(done, std::chrono::seconds(60), ignored);
}

struct Suspension {
    size_t changed = 0;  // files the simulator changed in all
    double delayMs = 0;  // from its last change (the file that crossed the threshold) to the stop
    bool stopped = false;
};

// Polls the simulator until it is stopped or ends (at most 30 s), and samples the load meanwhile.
Suspension watchUntilSuspended(ChildProcess& simulator, const std::string& progress, LoadSamples& load)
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
        load.sample();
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

// args: rate (files per second), file size in bytes, Load, and whether another simulator's
// alert is already open and unanswered when this one starts (1) or not (0).
void SimulatorChangesBeforeSuspension(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const int rate = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const auto load = static_cast<Load>(state.range(2));
    const bool alertOpen = state.range(3) != 0;
    const int count = 200;
    const std::string firstFolder = s.harness->rooted("/bench/first");
    const std::string firstProgress = s.harness->rooted("/bench/first-progress");
    const std::string folder = s.harness->rooted("/bench/docs");
    const std::string progress = s.harness->rooted("/bench/progress");
    const auto loadShells = startLoad(load);
    LoadSamples machine;
    double changed = 0;
    double delayMs = 0;
    double stopped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeFolder(folder, count, size) || (alertOpen && !makeFolder(firstFolder, 50, size))) {
            state.SkipWithError("cannot put the documents in place");
            return;
        }
        waitUntilIdle(s.daemon->pid());
        const size_t alertsBefore = s.server->notifications().size();
        std::optional<ChildProcess> first;
        bool firstAsked = false;
        if (alertOpen) {
            first.emplace(ProgramRun{{simulatorPath, firstFolder, "--rate", "50", "--progress", firstProgress}});
            LoadSamples notMeasured;
            firstAsked = watchUntilSuspended(*first, firstProgress, notMeasured).stopped &&
                         s.server->waitForNotifications(alertsBefore + 1, std::chrono::seconds(20));
        }
        state.ResumeTiming();

        ChildProcess simulator({{simulatorPath, folder, "--rate", std::to_string(rate), "--progress", progress}});
        const Suspension seen = watchUntilSuspended(simulator, progress, machine);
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
    machine.report(state);
}
BENCHMARK(SimulatorChangesBeforeSuspension)
    ->ArgNames({"rate", "size", "load", "alert_open"})
    ->ArgsProduct({{50, 300, 1000}, {4096, 1 << 20}, {noLoad}, {0}})
    ->ArgsProduct({{50, 300, 1000}, {4096}, {noLoad}, {1}})
    ->Args({300, 4096, cpuBound, 0})
    ->Args({300, 4096, loopingTars, 0})
    ->Args({300, 4096, copyLoopsAndCpuBound, 0})
    ->Args({50, 4096, copyLoopsAndCpuBound, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The attacks on the console user's 50 documents of 16 KiB that the end-to-end test asserts
// only stopped (or stopped well before the end): files kept open, written through shared
// mappings, a debugger driving the user's packaged sleep, as fast as it can on one thread and
// on sixteen (those two going on through 200 more files of the user's). Reports the documents
// lost once the attack stood still (mean and worst), the share of rounds within the target of
// five, and the share stopped at all within 30 s.
enum Attack : int64_t { heldOpen, mapped, debugger, fullSpeed, sixteenThreads };

void DocumentsLostToAnAttack(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const auto attack = static_cast<Attack>(state.range(0));
    constexpr int documents = 50;
    constexpr int withinTarget = 5;
    const std::string home = s.harness->rooted("/bench/home");
    const std::string folder = home + "/Documents";
    const std::string archive = home + "/Archive";
    const std::string commands = s.outside.path() + "/debugger-commands";
    const std::string user =
        "/usr/bin/setpriv --reuid=" + std::to_string(benchUid) + " --regid=" + std::to_string(benchUid) + " --clear-groups ";
    const std::string encryptor = std::string(TIDEWALL_TEST_HELPER_DIR) + "/bulk_encryptor";
    const std::string script = attack == heldOpen ? user + encryptor + " --rate 20 --hold 30 " + folder
                               : attack == mapped ? user + encryptor + " --rate 20 --hold 30 --mapped " + folder
                               : attack == debugger
                                   ? user + "/bin/bash -c '/usr/bin/sleep 600 & /usr/bin/gdb -nx -batch -iex \"set "
                                            "debuginfod enabled off\" -p $! -x " + commands + "; wait'"
                                   : user + encryptor + (attack == sixteenThreads ? " --threads 16" : "") + " --repeat " +
                                         folder + " " + archive;
    LoadSamples machine;
    double lost = 0;
    double worst = 0;
    double within = 0;
    double stopped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::create_directories(home);
        if (chown(home.c_str(), benchUid, benchUid) != 0) {
            state.SkipWithError("the user's home could not be made");
            return;
        }
        if (!makeFolder(folder, documents, 16384, benchUid) || !makeFolder(archive, 200, 16384, benchUid)) {
            state.SkipWithError("cannot put the documents in place");
            return;
        }
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            paths.push_back(entry.path());
        }
        std::ofstream(commands) << debuggerRewriteCommands(paths, 16384);
        std::filesystem::permissions(s.outside.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        std::filesystem::permissions(commands, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
        // Older than their writer by more than a file its parent made for it would be.
        std::this_thread::sleep_for(DocumentChanges::inheritedMargin + std::chrono::seconds(1));
        waitUntilIdle(s.daemon->pid());
        const size_t alertsBefore = s.server->notifications().size();
        const auto documentsLost = [&] {
            int changed = 0;
            for (const std::string& path : paths) {
                changed += readWholeFile(path).value_or("").find("an ordinary line") == std::string::npos;
            }
            return changed;
        };
        state.ResumeTiming();

        BenchShell attacker(script, false);
        // Stood still: no document lost for a second, with an alert up.
        int seen = documentsLost();
        auto lastChange = Clock::now();
        bool alerted = false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline && !(alerted && Clock::now() - lastChange > std::chrono::seconds(1))) {
            machine.sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            alerted = alerted || s.server->notifications().size() > alertsBefore;
            if (const int now = documentsLost(); now != seen) {
                seen = now;
                lastChange = Clock::now();
            }
        }

        state.PauseTiming();
        lost += seen;
        worst = std::max(worst, static_cast<double>(seen));
        within += alerted && seen <= withinTarget;
        stopped += alerted;
        // "Terminate" on each alert that came, so that the daemon's line is empty for the next round.
        for (size_t i = alertsBefore; i < s.server->notifications().size(); ++i) {
            s.server->invokeAction(s.server->notifications()[i].id, "default");
        }
        attacker.stop();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["documents_lost"] = lost / rounds;
    state.counters["documents_lost_worst"] = worst;
    state.counters["within_5_share"] = within / rounds;
    state.counters["stopped_share"] = stopped / rounds;
    machine.report(state);
}
// One round per attack in a run: when both rules catch an attack, "Terminate" on the second
// alert ends the starter of the attack's job too, which this run's later shells would need; run
// it again (--benchmark_filter=DocumentsLostToAnAttack/attack:N) for more rounds.
BENCHMARK(DocumentsLostToAnAttack)
    ->ArgName("attack")
    ->DenseRange(heldOpen, sixteenThreads)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Unpacks the archive of /usr/include (one file event per file) with the system's tar
// (arg 0, a packaged writer), with a copy of it that no package lists (arg 1), or with the
// system's tar run as the console user into their home (arg 2: a trusted writer's new files
// among the user's documents, whose events are kept), run from a shell whose ancestors end at
// the first process, and reports the daemon's CPU time per 1000
// events (the background taken off; "raw" with it), tar's own, and the daemon's memory.
void DaemonCpuPerThousandFileEvents(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const bool packaged = state.range(0) != 1;
    const bool asTheUser = state.range(0) == 2;
    const std::string tar = asTheUser ? "/usr/bin/setpriv --reuid=" + std::to_string(benchUid) + " --regid=" +
                                            std::to_string(benchUid) + " --clear-groups /bin/tar"
                            : packaged ? "/bin/tar"
                                       : s.copiedTar;
    const std::string work = s.harness->rooted(asTheUser ? "/bench/home/unpack" : "/bench/unpack");
    const std::string times = s.outside.path() + "/unpack-times";
    LoadSamples machine;
    double cpu = 0;
    double rawCpu = 0;
    double tarCpu = 0;
    double events = 0;
    double peakRss = 0;
    const size_t alertsBefore = s.server->notifications().size();
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        if (asTheUser) {
            for (const std::string& folder : {s.harness->rooted("/bench/home"), work}) {
                if (chown(folder.c_str(), benchUid, benchUid) != 0) {
                    state.SkipWithError("the user's home could not be made");
                    return;
                }
            }
            std::filesystem::permissions(s.outside.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
            std::filesystem::permissions(s.archive, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
        }
        std::filesystem::remove(times);
        const double background = backgroundCpuShare();
        const ProcessUsage before = processUsage(s.daemon->pid());
        peakRss = std::max(peakRss, before.residentMiB);
        state.ResumeTiming();

        const auto start = Clock::now();
        // The shell's children's CPU time, as "times" prints it, tells tar's own.
        BenchShell unpack(tar + " -xf " + s.archive + " -C " + work + " && times > " + times + ".part && mv " +
                              times + ".part " + times,
            false);
        const bool finished = unpack.started() && waitForFile(times, std::chrono::seconds(120), machine);
        if (s.server->notifications().size() != alertsBefore) {
            state.SkipWithError("the daemon suspended the unpacking tar");
            return;
        }
        if (!finished) {
            state.SkipWithError("the unpacking failed or did not finish within two minutes");
            return;
        }
        waitUntilIdle(s.daemon->pid()); // what is queued is part of the cost
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const ProcessUsage after = processUsage(s.daemon->pid());
        peakRss = std::max(peakRss, after.residentMiB);
        rawCpu += after.cpuSeconds - before.cpuSeconds;
        cpu += after.cpuSeconds - before.cpuSeconds - background * wall;

        state.PauseTiming();
        std::ifstream report(times);
        std::string shellUser, shellSystem, childUser, childSystem;
        report >> shellUser >> shellSystem >> childUser >> childSystem;
        // "0m1.234000s"
        const auto seconds = [](const std::string& text) {
            const size_t m = text.find('m');
            return m == std::string::npos ? 0.0 : std::stod(text.substr(0, m)) * 60 + std::stod(text.substr(m + 1));
        };
        tarCpu += seconds(childUser) + seconds(childSystem);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
            events += entry.is_regular_file();
        }
        state.ResumeTiming();
    }
    state.counters["daemon_cpu_ms_per_1000_events"] = events > 0 ? cpu / events * 1e6 : -1;
    state.counters["raw_daemon_cpu_ms_per_1000_events"] = events > 0 ? rawCpu / events * 1e6 : -1;
    state.counters["tar_cpu_ms_per_1000_events"] = events > 0 ? tarCpu / events * 1e6 : -1;
    state.counters["events"] = events / static_cast<double>(state.iterations());
    state.counters["daemon_peak_rss_mib"] = peakRss;
    machine.report(state);
}
BENCHMARK(DaemonCpuPerThousandFileEvents)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Packaged writers (the paced writer, in as many processes as the rate needs, 50,000 files a
// second each at most) write for about four seconds at a fixed total rate (first arg; 0: the
// second arg's number of writers flat out, 50,000 files each); reports the rate reached,
// whether the daemon logged lost events ("lost_reports", the times it said so), and its CPU
// time per event.
constexpr const char* lostEventsMessage = "file events were lost";

void FileEventsWithoutLoss(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const int rate = static_cast<int>(state.range(0));
    const int writers = rate == 0 ? static_cast<int>(state.range(1)) : (rate + 49999) / 50000;
    const int perWriter = rate == 0 ? 50000 : rate * 4 / writers;
    const std::string work = s.harness->rooted("/bench/rate");
    LoadSamples machine;
    double events = 0;
    double seconds = 0;
    double cpu = 0;
    double lostReports = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(work);
        const double background = backgroundCpuShare();
        const size_t lostBefore = s.harness->logMessagesContaining(lostEventsMessage).size();
        const double cpuBefore = daemonCpu();
        state.ResumeTiming();

        const auto start = Clock::now();
        std::vector<std::unique_ptr<BenchShell>> shells;
        std::vector<std::string> reports;
        for (int w = 0; w < writers; ++w) {
            const std::string into = work + "/" + std::to_string(w);
            const std::string report = s.outside.path() + "/rate-" + std::to_string(w);
            std::filesystem::create_directories(into);
            std::filesystem::remove(report);
            shells.push_back(std::make_unique<BenchShell>("/usr/bin/perl -e \"$(cat " + s.pacedWriter + ")\" " + into + " " +
                                                              std::to_string(rate / writers) + " " +
                                                              std::to_string(perWriter) + " > " + report + ".part && mv " +
                                                              report + ".part " + report,
                false));
            reports.push_back(report);
        }
        double slowest = 0;
        for (const std::string& report : reports) {
            if (!waitForFile(report, std::chrono::seconds(60), machine)) {
                state.SkipWithError("a writer did not finish within a minute");
                return;
            }
            double took = 0;
            std::ifstream(report) >> took;
            slowest = std::max(slowest, took);
        }
        waitUntilIdle(s.daemon->pid());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += daemonCpu() - cpuBefore - background * wall;
        events += static_cast<double>(writers) * perWriter;
        seconds += slowest;
        lostReports += static_cast<double>(s.harness->logMessagesContaining(lostEventsMessage).size() - lostBefore);
    }
    state.counters["files_per_s"] = seconds > 0 ? events / seconds : -1;
    state.counters["lost_reports"] = lostReports;
    state.counters["daemon_cpu_us_per_event"] = events > 0 ? cpu / events * 1e6 : -1;
    machine.report(state);
}
BENCHMARK(FileEventsWithoutLoss)
    ->ArgNames({"rate", "writers"})
    ->ArgsProduct({{5000, 10000, 20000, 40000, 80000, 120000, 160000, 200000, 250000, 300000}, {0}})
    ->ArgsProduct({{0}, {4, 8, 12}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A shell whose ancestors end at the first process runs /bin/true 3000 times; reports the
// daemon's CPU time per run (the background taken off; "raw" with it), and per process the
// whole machine made meanwhile (others' included).
void DaemonCpuPerForkExec(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const int runs = 3000;
    const std::string done = s.outside.path() + "/runs-done";
    LoadSamples machine;
    double cpu = 0;
    double rawCpu = 0;
    double machineForks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(done);
        const double background = backgroundCpuShare();
        const double cpuBefore = daemonCpu();
        const double forksBefore = statValue("processes");
        state.ResumeTiming();

        const auto start = Clock::now();
        BenchShell shell("i=0; while [ $i -lt " + std::to_string(runs) + " ]; do /bin/true; i=$((i+1)); done; : > " + done,
            false);
        if (!shell.started() || !waitForFile(done, std::chrono::seconds(120), machine)) {
            state.SkipWithError("the runs did not finish within two minutes");
            return;
        }
        waitUntilIdle(s.daemon->pid());
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double used = daemonCpu() - cpuBefore;
        rawCpu += used;
        cpu += used - background * wall;
        machineForks += statValue("processes") - forksBefore;
    }
    const double allRuns = static_cast<double>(runs) * static_cast<double>(state.iterations());
    state.counters["daemon_cpu_us_per_run"] = cpu / allRuns * 1e6;
    state.counters["raw_daemon_cpu_us_per_run"] = rawCpu / allRuns * 1e6;
    state.counters["machine_processes_per_run"] = machineForks / allRuns;
    state.counters["raw_daemon_cpu_us_per_machine_process"] = machineForks > 0 ? rawCpu / machineForks * 1e6 : -1;
    machine.report(state);
}
BENCHMARK(DaemonCpuPerForkExec)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A shell's loop of 20,000 runs of /bin/true with no daemon, then beside the daemon, in paired
// rounds (the daemon is ended for each first half and started again for the second): the
// loop's wall time beside it over its time alone, and the daemon's CPU time per run and per
// process the machine made meanwhile (others' included, which it records too). The
// daemon is left running at the end, for the benchmarks after this one.
void DaemonSlowdownOfRuns(benchmark::State& state)
{
    Stage* staged = readyStage(state);
    if (!staged) {
        return;
    }
    Stage& s = *staged;
    const int runs = 20000;
    const std::string done = s.outside.path() + "/runs-done";
    LoadSamples machine;
    const auto timedLoop = [&]() -> std::optional<double> {
        std::filesystem::remove(done);
        const auto start = Clock::now();
        BenchShell shell("i=0; while [ $i -lt " + std::to_string(runs) + " ]; do /bin/true; i=$((i+1)); done; : > " + done,
                         false);
        if (!shell.started() || !waitForFile(done, std::chrono::seconds(300), machine)) {
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double alone = 0, beside = 0, cpu = 0, machineForks = 0;
    int round = 0;
    for (auto _ : state) {
        s.daemon.reset();
        const auto withoutDaemon = timedLoop();
        if (!s.startDaemon()) {
            state.SkipWithError("the daemon did not start again");
            return;
        }
        waitUntilIdle(s.daemon->pid());
        const double cpuBefore = daemonCpu();
        const double forksBefore = statValue("processes");
        const auto withDaemon = timedLoop();
        waitUntilIdle(s.daemon->pid());
        machineForks += statValue("processes") - forksBefore;
        if (!withoutDaemon || !withDaemon) {
            state.SkipWithError("the runs did not finish within five minutes");
            return;
        }
        alone += *withoutDaemon;
        beside += *withDaemon;
        cpu += daemonCpu() - cpuBefore;
        state.counters["slowdown_round_" + std::to_string(++round)] = *withDaemon / *withoutDaemon;
    }
    state.counters["slowdown"] = alone > 0 ? beside / alone : -1;
    state.counters["raw_daemon_cpu_us_per_run"] = cpu / (static_cast<double>(runs) * static_cast<double>(state.iterations())) * 1e6;
    state.counters["raw_daemon_cpu_us_per_machine_process"] = machineForks > 0 ? cpu / machineForks * 1e6 : -1;
    state.counters["machine_processes_per_run"] = machineForks / (static_cast<double>(runs) * static_cast<double>(state.iterations()));
    machine.report(state);
}
BENCHMARK(DaemonSlowdownOfRuns)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
