// How many file events the monitor's front end keeps up with: recorded records through the
// parser and the path filters, and live kernel events from a writer running flat out; and
// what the live source costs a writer, and itself, per file.
// The live benchmarks need root; they work on a tmpfs in a private mount namespace.
#include "Daemon/DaemonServices.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/KfsRecords.h"
#include "Daemon/KfsEvent.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Platform/FileEvents.h"
#include "tests/support/KfsRecordWriter.h"
#include "tests/support/MountNamespace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void RecordedRecordsThroughPathFilters(benchmark::State& state)
{
    KfsRecordWriter stream;
    const int records = 10000;
    for (int i = 0; i < records; ++i) {
        stream.change(1000 + i % 7, "/Users/someone/Documents/project/file" + std::to_string(i) + ".txt");
    }
    const std::vector<uint8_t>& buffer = stream.bytes();
    for (auto _ : state) {
        FileEventFilter filter;
        size_t admitted = 0;
        KfsRecords::forEachRecord(buffer, [&](const kfs_event_a& record, const std::optional<std::string>& path) {
            admitted += filter.admit(record.pid, path);
        });
        benchmark::DoNotOptimize(admitted);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(RecordedRecordsThroughPathFilters);

// Writes count distinct files as fast as it can from a grandchild (the source skips its own
// process and direct children), reading events meanwhile and running each through the
// monitor's whole record loop (filters, process look-up, console check) onto a queue that
// counts them. Reports how many of the writer's events reached the queue, how many
// lost-event markers came, and the rate.
void LiveEventsFromAFlatOutWriter(benchmark::State& state)
{
    static const bool staged =
        geteuid() == 0 && enterPrivateMountNamespace() && mountTmpfs("/tmp/tidewall-fs-bench", "size=512m");
    if (!staged) {
        state.SkipWithError("needs root (private mount namespace and tmpfs)");
        return;
    }
    platform::FileEvents source;
    if (!source.open()) {
        state.SkipWithError("cannot watch file events");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const std::string folder = "/tmp/tidewall-fs-bench/";
    DaemonServices services;
    services.processMonitor = std::make_shared<ProcMonitor>([](const platform::ExecutableFile& file) {
        auto binary = std::make_shared<Binary>();
        binary->path = file.path();
        return binary;
    });
    services.consoleUserName->store(std::make_shared<const std::string>("bench"));
    int round = 0;
    double received = 0;
    double lost = 0;
    for (auto _ : state) {
        ++round;
        int ready[2];
        if (pipe(ready) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            const pid_t writer = fork();
            if (writer == 0) {
                char go = 0;
                (void)!read(ready[0], &go, 1); // until the parent has announced this writer
                for (int i = 0; i < count; ++i) {
                    const std::string path = folder + std::to_string(round) + "-" + std::to_string(i);
                    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    (void)!write(fd, "x", 1);
                    close(fd);
                }
                _exit(0);
            }
            (void)!write(ready[1], &writer, sizeof writer);
            wait(nullptr);
            _exit(0);
        }
        pid_t writer = -1;
        (void)!read(ready[0], &writer, sizeof writer);
        auto announced = std::make_shared<Process>();
        announced->pid = writer;
        announced->path = "/usr/bin/bench-writer";
        services.processMonitor->publishProcess(announced);
        (void)!write(ready[1], "g", 1);
        close(ready[0]);
        close(ready[1]);

        std::atomic<int> seen = 0;
        bool writerDone = false;
        std::vector<platform::FileEvent> batch;
        {
            FSMonitor monitor(std::make_unique<Queue>(
                                  [&](const EventPtr& event) {
                                      seen += event->filePath.starts_with(folder);
                                      return false;
                                  },
                                  [](const EventPtr&) {}, services),
                false, services);
            for (;;) {
                batch.clear();
                source.read(batch, writerDone ? 200 : 1000);
                const auto readAt = FSMonitor::Clock::now();
                if (batch.empty() && writerDone) {
                    break;
                }
                for (const platform::FileEvent& event : batch) {
                    lost += event.kind == platform::FileEventKind::eventsDropped;
                }
                monitor.handleFileEvents(batch, readAt, &source);
                if (!writerDone) {
                    writerDone = waitpid(child, nullptr, WNOHANG) == child;
                }
            }
        } // the queue's consumer has counted everything when the monitor is gone
        if (!writerDone) {
            waitpid(child, nullptr, 0);
        }
        received += seen;
        state.PauseTiming();
        system(("find " + folder + " -mindepth 1 -delete").c_str());
        state.ResumeTiming();
    }
    state.counters["events"] = benchmark::Counter(received, benchmark::Counter::kIsRate);
    state.counters["received_share"] = received / (static_cast<double>(count) * static_cast<double>(state.iterations()));
    state.counters["lost_markers"] = lost;
}
BENCHMARK(LiveEventsFromAFlatOutWriter)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What the live source costs writers that create files, and what it spends itself per file.
// Measured in a child process whose only filesystems are a tmpfs (its root) and /proc, so that
// no other program's writes reach the source: one writer or four at once (forked, no exec)
// create count files between them while the source reads on a thread of its own, as the
// daemon's reading thread does. The writers are trusted (their events dropped unnamed, as the
// daemon drops a packaged writer's), or not (their events named, and the files let go at once,
// as the analysis does once it has tested them); "unwatched" runs no source. Each file
// gets one write of a byte, or sixteen of 4 KiB. Counters: the writers' CPU time per file
// (user and system), their files per second together, the reading thread's CPU time per
// file, the events per file it read, and the share of files whose close it read. The kernel's work
// for the source outside these (freeing marks, in its worker threads) is not counted.
enum class Watched { unwatched, trustedWriter, untrustedWriter };
enum class WritesPerFile { oneByte, sixteenBlocks };

struct WriterCost {
    bool measured = false;
    double writerCpu = 0;
    double writerWall = 0;
    double sourceCpu = 0;
    double events = 0;
    double closesSeen = 0; // content changes at close: one per file when nothing is missed
};

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The calling process's root becomes a fresh tmpfs with /proc in it, and nothing else.
bool enterTmpfsRoot()
{
    const std::string root = "/tmp/tidewall-writer-cost";
    if (!enterPrivateMountNamespace() || !mountTmpfs(root, "size=1g") || mkdir((root + "/proc").c_str(), 0755) != 0 ||
        mkdir((root + "/old").c_str(), 0755) != 0 ||
        mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", "old") != 0 || chdir("/") != 0) {
        return false;
    }
    return umount2("/old", MNT_DETACH) == 0 && rmdir("/old") == 0;
}

// Runs in the isolated child: the writers' files, with the source reading meanwhile.
WriterCost costOfWriting(Watched watched, WritesPerFile writes, int count, int writers)
{
    WriterCost cost;
    std::optional<platform::FileEvents> source;
    if (watched != Watched::unwatched) {
        source.emplace();
        if (!source->open()) {
            return cost;
        }
    }
    const std::string block(4096, 'b');
    int go[2];
    if (pipe(go) != 0) {
        return cost;
    }
    std::vector<pid_t> started;
    for (int w = 0; w < writers; ++w) {
        std::vector<std::string> names;
        for (int i = 0; i < count / writers; ++i) {
            names.push_back("/f" + std::to_string(w) + "-" + std::to_string(i));
        }
        const pid_t writer = fork();
        if (writer != 0) {
            started.push_back(writer);
            continue;
        }
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        for (const std::string& name : names) {
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                _exit(1);
            }
            bool wrote = true;
            if (writes == WritesPerFile::oneByte) {
                wrote = write(fd, "x", 1) == 1;
            } else {
                for (int written = 0; written < 16 && wrote; ++written) {
                    wrote = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
                }
            }
            if (!wrote || close(fd) != 0) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(go[0]);
    std::atomic<bool> writerDone{false};
    std::thread reader;
    if (source) {
        reader = std::thread([&] {
            const double start = threadCpuSeconds();
            std::vector<platform::FileEvent> batch;
            for (;;) {
                batch.clear();
                source->read(batch, 20);
                for (platform::FileEvent& event : batch) {
                    cost.events += 1;
                    cost.closesSeen += event.kind == platform::FileEventKind::contentModified && !event.beforeClose;
                    if (event.unnamed && watched == Watched::untrustedWriter) {
                        source->name(event);
                    }
                    event.file.reset();
                }
                if (batch.empty() && writerDone) {
                    break;
                }
            }
            cost.sourceCpu = threadCpuSeconds() - start;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    (void)!write(go[1], std::string(started.size(), 'g').data(), started.size());
    close(go[1]);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    cost.measured = static_cast<int>(started.size()) == writers;
    for (const pid_t writer : started) {
        int status = 0;
        rusage usage{};
        cost.measured = wait4(writer, &status, 0, &usage) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        cost.measured;
        cost.writerCpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    cost.writerWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writerDone = true;
    if (reader.joinable()) {
        reader.join();
    }
    return cost;
}

void WriterCostOfTheLiveSource(benchmark::State& state, Watched watched, WritesPerFile writes)
{
    if (geteuid() != 0) {
        state.SkipWithError("needs root (a mount namespace of its own)");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const int writers = static_cast<int>(state.range(1));
    WriterCost total;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            WriterCost cost;
            if (enterTmpfsRoot()) {
                cost = costOfWriting(watched, writes, count, writers);
            }
            (void)!write(report[1], &cost, sizeof cost);
            _exit(0);
        }
        close(report[1]);
        WriterCost cost;
        const bool got = read(report[0], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
        close(report[0]);
        waitpid(child, nullptr, 0);
        if (!got || !cost.measured) {
            state.SkipWithError("the isolated writer or its source failed");
            return;
        }
        total.writerCpu += cost.writerCpu;
        total.writerWall += cost.writerWall;
        total.sourceCpu += cost.sourceCpu;
        total.events += cost.events;
        total.closesSeen += cost.closesSeen;
    }
    const double files = static_cast<double>(count / writers * writers) * static_cast<double>(state.iterations());
    state.counters["writer_cpu_us_per_file"] = total.writerCpu / files * 1e6;
    state.counters["writer_files_per_s"] = total.writerWall > 0 ? files / total.writerWall : -1;
    state.counters["source_cpu_us_per_file"] = total.sourceCpu / files * 1e6;
    state.counters["events_per_file"] = total.events / files;
    state.counters["closes_seen_share"] = total.closesSeen / files;
}

const bool writerCostRegistered = [] {
    const std::pair<Watched, const char*> watches[] = {{Watched::unwatched, "Unwatched"},
                                                       {Watched::trustedWriter, "TrustedWriter"},
                                                       {Watched::untrustedWriter, "UntrustedWriter"}};
    const std::pair<WritesPerFile, const char*> patterns[] = {{WritesPerFile::oneByte, "OneByte"},
                                                              {WritesPerFile::sixteenBlocks, "SixteenBlocks"}};
    for (const auto& [writes, writesName] : patterns) {
        for (const auto& [watched, watchName] : watches) {
            benchmark::RegisterBenchmark(
                ("WriterCostOfTheLiveSource/" + std::string(watchName) + "/" + writesName).c_str(),
                [watched, writes](benchmark::State& state) { WriterCostOfTheLiveSource(state, watched, writes); })
                // 640 MiB of sixteen-block files at most, on a tmpfs of 1 GiB
                ->ArgsProduct({{writes == WritesPerFile::oneByte ? 50000 : 10000}, {1, 4}})
                ->ArgNames({"files", "writers"})
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
