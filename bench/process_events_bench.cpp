// The live source's cost per fork+exec: a child that execs /bin/true, waited for, alone and
// then with the process connector read and every record built by the record loop before the
// next child starts; and the floor of a monitor that knows each new program by what it must
// (its start time and parent, its executable opened, its arguments) and reads nothing for a
// fork, with the reading thread's own CPU time per fork+exec.
#include "Daemon/AuditRecordLoop.h"
#include "Platform/AuditToken.h"
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessEvents.h"
#include "Platform/ProcessQueries.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unordered_set>
#include <unistd.h>

using platform::getParentID;
using platform::getProcessPath;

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
    // Until count execs have been seen (and none was forgotten); they are forgotten then.
    void waitUntilSeen(std::size_t count)
    {
        std::unique_lock guard(lock_);
        seen_.wait(guard, [&] { return pids_.size() >= count; });
        pids_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable seen_;
    std::unordered_set<pid_t> pids_;
};

bool openOrSkip(platform::ProcessEvents& events, benchmark::State& state)
{
    if (events.open()) {
        return true;
    }
    state.SkipWithError("process connector unavailable");
    return false;
}

void BM_ForkExecThroughLiveSource(benchmark::State& state)
{
    platform::ProcessEvents events;
    if (!openOrSkip(events, state)) {
        return;
    }
    SeenExecs execs;
    AuditRecordLoop loop({getProcessPath, getParentID}, [&](AuditRecord&& record) {
        if (record.type == platform::auditEventExecve) {
            execs.note(record.pid);
        }
    });
    std::thread reader([&] {
        while (events.read([&](const std::vector<platform::AuditToken>& record) { loop.consumeRecord(record); })) {
        }
    });
    for (auto _ : state) {
        const pid_t child = forkExecTrue();
        execs.waitFor({child});
        waitpid(child, nullptr, 0);
    }
    events.stop();
    reader.join();
}
BENCHMARK(BM_ForkExecThroughLiveSource)->UseRealTime();

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<platform::AuditToken> firstToken(const std::vector<platform::AuditToken>& record,
                                               platform::AuditToken::Kind kind)
{
    const auto found = std::find_if(record.begin(), record.end(),
        [kind](const platform::AuditToken& token) { return token.kind == kind; });
    return found == record.end() ? std::nullopt : std::optional(*found);
}

// A shell's loop of 3000 runs of /bin/true, the shell started by this benchmark; the reader
// takes the forks and execs of the shell's children. The reader's own process forks nothing
// once the shell runs: a fork of it would bill the reader for the copy-on-write of the memory
// they share. Arg 0: the events received (and the exec's arguments read, as the live source
// does) and nothing more; arg 1: with the queries of an exec's record.
void BM_ForkExecRecordFloor(benchmark::State& state)
{
    const bool queries = state.range(0) != 0;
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
        while (events.read([&](const std::vector<platform::AuditToken>& record) {
            const auto subject = firstToken(record, platform::AuditToken::Kind::subject);
            if (record.empty() || !subject) {
                return;
            }
            if (record.front().eventType == platform::auditEventFork) {
                const auto child = firstToken(record, platform::AuditToken::Kind::argument);
                if (child && subject->subjectPid == shell.load()) {
                    children.insert(static_cast<pid_t>(child->argumentValue));
                }
            } else if (record.front().eventType == platform::auditEventExecve && children.erase(subject->subjectPid)) {
                if (queries) {
                    benchmark::DoNotOptimize(platform::getProcessStatus(subject->subjectPid));
                    benchmark::DoNotOptimize(platform::ExecutableFile::ofProcess(subject->subjectPid));
                }
                execs.note(subject->subjectPid);
            }
        })) {
        }
        readerCpu = threadCpuSeconds() - start;
    });
    const std::string loop =
        "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do /bin/true; i=$((i+1)); done";
    for (auto _ : state) {
        int go[2];
        if (pipe(go) != 0) {
            state.SkipWithError("no pipe");
            break;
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
        const bool released = write(go[1], "x", 1) == 1;
        close(go[1]);
        waitpid(started, nullptr, 0);
        if (released) {
            execs.waitUntilSeen(runs);
        }
    }
    events.stop();
    reader.join();
    state.counters["reader_cpu_us_per_fork_exec"] = readerCpu / (static_cast<double>(state.iterations()) * runs) * 1e6;
}
BENCHMARK(BM_ForkExecRecordFloor)->ArgName("queries")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

} // namespace
