// The live sources' cost per fork+exec: a child that execs /bin/true, waited for, alone and
// then with each source read (the process connector, which completes each notice from /proc,
// and the kernel's tracepoints, whose records carry it all) before the next child starts, right
// away or after a quiet spell; the
// floor of each source, a reader that only takes what it delivers, with the reading thread's
// own CPU time per fork+exec; and the process monitor on each source, as the daemon runs it: its CPU
// time per fork+exec of a shell's loop, and how much slower the loop runs beside it; and the
// monitor's own work per process with no kernel in it.
#include "Daemon/ProcMonitor.h"
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessEvents.h"
#include "Platform/ProcessQueries.h"
#include "Platform/ProcessTracepoints.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/resource.h>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unordered_set>
#include <unistd.h>
#include <vector>


namespace {

pid_t forkExecTrue()
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

void BM_ForkExecAlone(benchmark::State& state)
{
    for (auto _ : state) {
        waitpid(forkExecTrue(), nullptr, 0);
    }
}
BENCHMARK(BM_ForkExecAlone)->UseRealTime();

// The execs a reader has seen (the machine's other processes exec too), for the benchmark's
// own thread to wait on.
class SeenExecs {
public:
    void note(pid_t pid)
    {
        std::lock_guard guard(lock_);
        pids_.insert(pid);
        ++noted_;
        seen_.notify_all();
    }
    // Until every one of children has been seen; they are forgotten then.
    void waitFor(const std::vector<pid_t>& children)
    {
        std::unique_lock guard(lock_);
        seen_.wait(guard, [&] {
            return std::all_of(children.begin(), children.end(), [&](pid_t child) { return pids_.contains(child); });
        });
        for (const pid_t child : children) {
            pids_.erase(child);
        }
    }
    // Until count execs have been seen (and none was forgotten); they are forgotten then. They
    // are counted, not their pids: on a busy machine pids come round again within a run.
    void waitUntilSeen(std::size_t count)
    {
        std::unique_lock guard(lock_);
        seen_.wait(guard, [&] { return noted_ >= count; });
        pids_.clear();
        noted_ = 0;
    }

private:
    std::mutex lock_;
    std::condition_variable seen_;
    std::unordered_set<pid_t> pids_;
    std::size_t noted_ = 0;
};

bool openOrSkip(platform::ProcessEvents& events, benchmark::State& state)
{
    if (events.open()) {
        return true;
    }
    state.SkipWithError("process connector unavailable");
    return false;
}

bool openOrSkip(platform::ProcessTracepoints& events, benchmark::State& state)
{
    std::string failure;
    if (events.open(&failure)) {
        return true;
    }
    state.SkipWithError(("process tracepoints unavailable: " + failure).c_str());
    return false;
}

// Processes the whole machine has made since boot.
double machineProcesses()
{
    std::ifstream stat("/proc/stat");
    std::string name;
    double value = 0;
    while (stat >> name) {
        if (name == "processes") {
            stat >> value;
            return value;
        }
        stat.ignore(1 << 20, '\n');
    }
    return -1;
}

// Each source hands its events to the same kind of sink: a fork+exec is waited for until the
// source has told of the exec. With arg quiet 1, each fork+exec comes alone, after a quiet
// spell longer than any batch interval (not timed); with 0, one right after the other, which a
// batching source reads as a stream. The machine's other processes are read too: how many it
// made a second (beside the benchmark's own) says how quiet it was, and the median and the
// share read within 5 ms are less swayed by them than the mean.
template <typename Source>
void forkExecThrough(benchmark::State& state)
{
    const bool alone = state.range(0) != 0;
    Source events;
    if (!openOrSkip(events, state)) {
        return;
    }
    SeenExecs execs;
    std::thread reader([&] {
        while (events.read([&](platform::ProcessEvent&& event) {
            if (event.kind == platform::ProcessEvent::Kind::exec) {
                execs.note(event.process.pid);
            }
        })) {
        }
    });
    std::vector<double> seconds;
    const double machineBefore = machineProcesses();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (alone) {
            state.PauseTiming();
            std::this_thread::sleep_for(3 * platform::ProcessTracepoints::batchInterval);
            state.ResumeTiming();
        }
        const auto forked = std::chrono::steady_clock::now();
        const pid_t child = forkExecTrue();
        execs.waitFor({child});
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - forked).count());
        waitpid(child, nullptr, 0);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    events.stop();
    reader.join();
    if (seconds.empty()) {
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
    state.counters["read_within_5ms_share"] =
        static_cast<double>(std::lower_bound(seconds.begin(), seconds.end(), 0.005) - seconds.begin()) /
        static_cast<double>(seconds.size());
    state.counters["other_machine_processes_per_s"] =
        (machineProcesses() - machineBefore - static_cast<double>(seconds.size())) / wall;
}

void BM_ForkExecThroughLiveSource(benchmark::State& state)
{
    forkExecThrough<platform::ProcessEvents>(state);
}
BENCHMARK(BM_ForkExecThroughLiveSource)->ArgName("alone")->Arg(0)->Arg(1)->Iterations(200)->UseRealTime();

void BM_ForkExecThroughTracepoints(benchmark::State& state)
{
    forkExecThrough<platform::ProcessTracepoints>(state);
}
BENCHMARK(BM_ForkExecThroughTracepoints)->ArgName("alone")->Arg(0)->Arg(1)->Iterations(200)->UseRealTime();

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a shell's loop of runs of /bin/true; the shell's pid is set in shell before it starts.
// The reader's own process forks nothing once the shell runs: a fork of it would bill the
// reader for the copy-on-write of the memory they share. Returns the loop's wall time.
double runShellLoop(int runs, std::atomic<pid_t>& shell)
{
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do /bin/true; i=$((i+1)); done";
    int go[2];
    if (pipe(go) != 0) {
        return -1;
    }
    const pid_t started = fork();
    if (started == 0) {
        // Runs its loop once the reader knows its pid.
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) == 1) {
            execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    close(go[0]);
    shell = started;
    const auto start = std::chrono::steady_clock::now();
    const bool released = write(go[1], "x", 1) == 1;
    close(go[1]);
    waitpid(started, nullptr, 0);
    return released ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
}

// A shell's loop of 3000 runs of /bin/true, started by this benchmark; the reader takes the
// forks and execs of the shell's children, each completed from /proc as the connector does.
void BM_ForkExecRecordFloor(benchmark::State& state)
{
    constexpr int runs = 3000;
    platform::ProcessEvents events;
    if (!openOrSkip(events, state)) {
        return;
    }
    std::atomic<pid_t> shell{0};
    SeenExecs execs;
    double readerCpu = 0;
    std::thread reader([&] {
        std::unordered_set<pid_t> children; // of the shell, forked and not yet exec'd
        const double start = threadCpuSeconds();
        while (events.read([&](platform::ProcessEvent&& event) {
            if (event.kind == platform::ProcessEvent::Kind::fork) {
                if (event.parent.pid == shell.load()) {
                    children.insert(event.process.pid);
                }
            } else if (event.kind == platform::ProcessEvent::Kind::exec && children.erase(event.process.pid)) {
                execs.note(event.process.pid);
            }
        })) {
        }
        readerCpu = threadCpuSeconds() - start;
    });
    double machine = 0;
    for (auto _ : state) {
        const double machineBefore = machineProcesses();
        if (runShellLoop(runs, shell) < 0) {
            state.SkipWithError("the shell could not be started");
            break;
        }
        execs.waitUntilSeen(runs);
        machine += machineProcesses() - machineBefore;
    }
    events.stop();
    reader.join();
    state.counters["reader_cpu_us_per_fork_exec"] = readerCpu / (static_cast<double>(state.iterations()) * runs) * 1e6;
    state.counters["reader_cpu_us_per_machine_process"] = machine > 0 ? readerCpu / machine * 1e6 : -1;
    state.counters["machine_processes_per_run"] = machine / (static_cast<double>(state.iterations()) * runs);
}
BENCHMARK(BM_ForkExecRecordFloor)->Iterations(1)->UseRealTime();

// The same loop through the kernel's tracepoints, whose records carry everything an exec's
// record needs: nothing is asked of /proc.
void BM_ForkExecTracepointFloor(benchmark::State& state)
{
    constexpr int runs = 3000;
    platform::ProcessTracepoints events;
    if (!openOrSkip(events, state)) {
        return;
    }
    std::atomic<pid_t> shell{0};
    SeenExecs execs;
    double readerCpu = 0;
    std::thread reader([&] {
        const double start = threadCpuSeconds();
        while (events.read([&](platform::ProcessEvent&& event) {
            if (event.kind == platform::ProcessEvent::Kind::exec && event.parent.pid == shell.load()) {
                execs.note(event.process.pid);
            }
        })) {
        }
        readerCpu = threadCpuSeconds() - start;
    });
    double machine = 0;
    for (auto _ : state) {
        const double machineBefore = machineProcesses();
        if (runShellLoop(runs, shell) < 0) {
            state.SkipWithError("the shell could not be started");
            break;
        }
        execs.waitUntilSeen(runs);
        machine += machineProcesses() - machineBefore;
    }
    events.stop();
    reader.join();
    state.counters["reader_cpu_us_per_fork_exec"] = readerCpu / (static_cast<double>(state.iterations()) * runs) * 1e6;
    state.counters["reader_cpu_us_per_machine_process"] = machine > 0 ? readerCpu / machine * 1e6 : -1;
    state.counters["machine_processes_per_run"] = machine / (static_cast<double>(state.iterations()) * runs);
}
BENCHMARK(BM_ForkExecTracepointFloor)->Iterations(1)->UseRealTime();

// The process monitor's own work per process, with no kernel in it: the fork, exec and end of
// /bin/true started by a shell, as the kernel's tracepoints tell them, handed straight to the
// monitor on one warm thread, the executable judged before (its record cached). What the live
// figures add to this is waking, reading the ring buffer and cold caches.
void BM_MonitorRecordsPerProcess(benchmark::State& state)
{
    const auto ancestors = static_cast<int>(state.range(0));
    const auto shellFile = platform::ExecutableFile::atPath("/bin/sh");
    const auto trueFile = platform::ExecutableFile::atPath("/bin/true");
    if (!shellFile || !trueFile) {
        state.SkipWithError("/bin/sh or /bin/true not found");
        return;
    }
    ProcMonitor monitor(
        [](const platform::ExecutableFile& file) {
            auto binary = std::make_shared<Binary>();
            binary->path = file.path();
            return binary;
        },
        ProcMonitor::Clock::now, nullptr, ProcMonitor::LiveSource{settings::ProcessSource::tracepoints, false});
    using platform::ProcessEvent;
    // A chain like a terminal's (init, a session, a terminal, the shell that runs the loop), of
    // the arg's length below init.
    const platform::ProcessIdentity init{1, 1};
    std::vector<platform::ProcessIdentity> chain{init};
    for (int i = 1; i <= ancestors; ++i) {
        chain.push_back({2000000 + i, static_cast<unsigned long long>(10 + i)});
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        ProcessEvent exec;
        exec.kind = ProcessEvent::Kind::exec;
        exec.process = chain[i];
        exec.parent = chain[i - 1];
        exec.executable = shellFile->identity();
        exec.path = shellFile->path();
        exec.argumentCount = 1;
        exec.arguments = {"sh"};
        monitor.handleProcessEvent(std::move(exec));
    }
    const platform::ProcessIdentity shell = chain.back();
    std::int32_t pid = 3000000;
    unsigned long long start = 100;
    for (auto _ : state) {
        const platform::ProcessIdentity child{++pid, ++start};
        ProcessEvent fork;
        fork.kind = ProcessEvent::Kind::fork;
        fork.process = child;
        fork.parent = shell;
        fork.executable = shellFile->identity();
        monitor.handleProcessEvent(std::move(fork));
        ProcessEvent exec;
        exec.kind = ProcessEvent::Kind::exec;
        exec.process = child;
        exec.parent = shell;
        exec.executable = trueFile->identity();
        exec.path = trueFile->path();
        exec.argumentCount = 1;
        exec.arguments = {"/bin/true"};
        monitor.handleProcessEvent(std::move(exec));
        ProcessEvent exit;
        exit.kind = ProcessEvent::Kind::exit;
        exit.process = child;
        exit.parent = shell;
        monitor.handleProcessEvent(std::move(exit));
        // The file monitor says now and then that it has read every file event.
        if (pid % 64 == 0) {
            monitor.fileEventsReadUpTo(ProcMonitor::Clock::now());
        }
    }
    state.counters["records_kept"] = static_cast<double>(monitor.processCount());
}
BENCHMARK(BM_MonitorRecordsPerProcess)->ArgName("ancestors")->Arg(3)->Arg(10);

// The process monitor as the daemon runs it on one source (arg: 0 the connector, 1 the
// tracepoints), with a record made for every executable and no trust lists: a shell's loop of
// 20,000 runs of /bin/true, alone and then beside the monitor, in paired rounds. Reports the
// monitor's CPU time (all its threads; the start-up listing left out) per run and per process
// the machine made meanwhile (others' included, which it records too), and the loop's wall
// time beside it over its time alone.
void BM_MonitorPerForkExec(benchmark::State& state)
{
    const auto source = state.range(0) != 0 ? settings::ProcessSource::tracepoints : settings::ProcessSource::connector;
    constexpr int runs = 20000;
    std::atomic<pid_t> shell{0};
    double cpu = 0, alone = 0, beside = 0, machine = 0;
    for (auto _ : state) {
        alone += runShellLoop(runs, shell);
        ProcMonitor monitor(
            [](const platform::ExecutableFile& file) {
                auto binary = std::make_shared<Binary>();
                binary->path = file.path();
                return binary;
            },
            // The loop's shell is this program's child, and stands for a program the daemon did
            // not start: the processes this program starts are watched.
            ProcMonitor::Clock::now, nullptr, ProcMonitor::LiveSource{source, false});
        monitor.start();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the listing ends
        const double cpuBefore = processCpuSeconds();
        const double machineBefore = machineProcesses();
        beside += runShellLoop(runs, shell);
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last records are read
        cpu += processCpuSeconds() - cpuBefore;
        machine += machineProcesses() - machineBefore;
    }
    const double allRuns = static_cast<double>(runs) * static_cast<double>(state.iterations());
    state.counters["monitor_cpu_us_per_run"] = cpu / allRuns * 1e6;
    state.counters["monitor_cpu_us_per_machine_process"] = machine > 0 ? cpu / machine * 1e6 : -1;
    state.counters["machine_processes_per_run"] = machine / allRuns;
    state.counters["slowdown"] = alone > 0 ? beside / alone : -1;
}
BENCHMARK(BM_MonitorPerForkExec)->ArgName("tracepoints")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
