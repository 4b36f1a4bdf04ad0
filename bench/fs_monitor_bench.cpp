// How many file events the monitor's front end keeps up with: recorded records through the
// parser and the path filters, and live kernel events from a writer running flat out.
// The live benchmark needs root; it works on a tmpfs in a private mount namespace.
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
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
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

} // namespace
