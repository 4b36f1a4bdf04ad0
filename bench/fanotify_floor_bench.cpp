// The floor under the file monitor: a stand-alone reader of the kernel's close-write events
// that does nothing else with them, so that what the daemon spends per event can be read
// against what reading the event itself costs. A writer process creates count files (one
// byte each) on a private tmpfs; the reader takes every event of that writer, in one of five
// ways:
//   handles, batched      file-handle events (directory handle and name, and the file's own
//                         handle), read into a 64 KiB buffer
//   handles, one by one   the same, one event per read
//   descriptors, batched  an open descriptor per event, closed at once, 64 KiB buffer
//   descriptors, one by one
//   descriptors + fstat + readlink   batched, with the fstat and the readlink of
//                         /proc/self/fd/N that a monitor needs to name the file by path
// "live": the reader reads while the writer writes (the batches are as large as the reader
// falls behind); "backlog": the writer has finished first and the reader drains a full queue
// (the largest batches). Counters: the reader's own CPU time per event (us_per_event), the
// events per second of reader CPU time (reader_events_per_s, its ceiling on one core), the
// rate from the writer's start to the last event (wall_events_per_s), the events per read,
// the share of the writer's events that came, and lost-event markers (none expected: the
// queue is unlimited).
// And what the marks alone cost a writer of files with sixteen writes of 4 KiB each, read by a
// bare reader that closes each event's descriptor: close-write only, close-write and the
// writes' events (no ignore mark: the daemon's lands only once it has read the first write,
// too late for a file written within a millisecond), and both with a second group that reports renames and removals by name (as
// the daemon's has), which makes the kernel look up the parent of every written file for each
// event it could report to it. Counter: the writer's CPU time per file (user and system).
// Root only: it works in a private mount namespace on a tmpfs of its own, so no other
// program's writes reach its group.
#include "tests/support/MountNamespace.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <utility>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string folder = "/tmp/tidewall-floor-bench";
constexpr size_t batchBufferLength = 64 * 1024;

enum Reading { handlesBatched, handlesOneByOne, descriptorsBatched, descriptorsOneByOne, descriptorsWithStatAndPath };
enum Timing { live, backlog };

bool usesHandles(Reading reading)
{
    return reading == handlesBatched || reading == handlesOneByOne;
}

bool staged()
{
    static const bool ready = geteuid() == 0 && enterPrivateMountNamespace() && mountTmpfs(folder, "size=512m");
    return ready;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Names of one width, so that every file-handle event has the same length.
std::string fileName(int round, int index)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%02d-%08d", round % 100, index);
    return folder + name;
}

// Ends a round: false (the benchmark skipped) when its writer failed; its files are removed
// outside the timing either way.
bool endRound(benchmark::State& state, int writerStatus, int round, int count)
{
    const bool wrote = WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0;
    if (!wrote) {
        state.SkipWithError("the writer failed to write its files");
    }
    state.PauseTiming();
    for (int i = 0; i < count; ++i) {
        unlink(fileName(round, i).c_str());
    }
    state.ResumeTiming();
    return wrote;
}

// Writes count files once a byte arrives on go; returns the writer's pid.
pid_t startWriter(int round, int count, int go)
{
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        names.push_back(fileName(round, i));
    }
    const pid_t writer = fork();
    if (writer == 0) {
        char byte = 0;
        if (read(go, &byte, 1) != 1) {
            _exit(1);
        }
        for (const std::string& name : names) {
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, "x", 1) != 1) {
                _exit(1);
            }
            close(fd);
        }
        _exit(0);
    }
    return writer;
}

int openGroup(Reading reading)
{
    const unsigned flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                           (usesHandles(reading) ? FAN_REPORT_FID | FAN_REPORT_DFID_NAME : 0);
    const int group = fanotify_init(flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0) {
        return -1;
    }
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CLOSE_WRITE, AT_FDCWD, folder.c_str()) != 0) {
        close(group);
        return -1;
    }
    return group;
}

// The length of one file-handle event of this benchmark's files, taken from a probe file:
// a buffer of exactly that length holds one event and never two.
size_t handleEventLength(int group)
{
    const int fd = open(fileName(99, 0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    alignas(fanotify_event_metadata) char buffer[4096];
    pollfd ready{group, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) {
        return 0;
    }
    const ssize_t got = read(group, buffer, sizeof buffer);
    std::filesystem::remove(fileName(99, 0));
    if (got < static_cast<ssize_t>(FAN_EVENT_METADATA_LEN)) {
        return 0;
    }
    return reinterpret_cast<const fanotify_event_metadata*>(buffer)->event_len;
}

struct Totals {
    double received = 0;
    double reads = 0;
    double lost = 0;
    double readerCpu = 0;
    double wall = 0; // from the writer's start to the last event
};

// Reads until count events of the writer have come, or nothing has come for two seconds.
void readEvents(int group, Reading reading, size_t bufferLength, pid_t writer, int count, Totals& totals)
{
    alignas(fanotify_event_metadata) static char buffer[batchBufferLength];
    char path[PATH_MAX];
    char link[64];
    int received = 0;
    while (received < count) {
        const ssize_t got = read(group, buffer, bufferLength);
        if (got < 0) {
            if (errno == EAGAIN) {
                pollfd ready{group, POLLIN, 0};
                if (poll(&ready, 1, 2000) != 1) {
                    break;
                }
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        ++totals.reads;
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        ssize_t left = got;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->mask & FAN_Q_OVERFLOW) {
                ++totals.lost;
                continue;
            }
            if (reading == descriptorsWithStatAndPath && event->fd >= 0) {
                struct stat info {};
                if (fstat(event->fd, &info) == 0 && S_ISREG(info.st_mode)) {
                    std::snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
                    benchmark::DoNotOptimize(readlink(link, path, sizeof path));
                }
            }
            if (!usesHandles(reading) && event->fd >= 0) {
                close(event->fd);
            }
            received += event->pid == writer;
        }
    }
    totals.received += received;
}

void CloseWriteEventsFromAWriter(benchmark::State& state, Reading reading, Timing timing)
{
    if (!staged()) {
        state.SkipWithError("needs root (private mount namespace and tmpfs)");
        return;
    }
    const bool drainBacklog = timing == backlog;
    const int count = static_cast<int>(state.range(0));
    const bool oneByOne = reading == handlesOneByOne || reading == descriptorsOneByOne;
    Totals totals;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const int group = openGroup(reading);
        if (group < 0) {
            state.SkipWithError("cannot watch the tmpfs (fanotify_init or fanotify_mark failed)");
            return;
        }
        size_t bufferLength = batchBufferLength;
        if (oneByOne) {
            bufferLength = usesHandles(reading) ? handleEventLength(group) : FAN_EVENT_METADATA_LEN;
            if (bufferLength == 0) {
                close(group);
                state.SkipWithError("cannot measure the length of a file-handle event");
                return;
            }
        }
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            close(group);
            state.SkipWithError("pipe");
            return;
        }
        const pid_t writer = startWriter(round, count, go[0]);
        int writerStatus = 0;
        close(go[0]);
        const auto start = Clock::now();
        // A writer that never got its byte fails, and the check of its status below says so.
        (void)!write(go[1], "g", 1);
        close(go[1]);
        if (drainBacklog) {
            waitpid(writer, &writerStatus, 0);
        }
        const double cpuBefore = threadCpuSeconds();
        readEvents(group, reading, bufferLength, writer, count, totals);
        totals.readerCpu += threadCpuSeconds() - cpuBefore;
        const auto end = Clock::now();
        totals.wall += std::chrono::duration<double>(end - start).count();
        if (!drainBacklog) {
            waitpid(writer, &writerStatus, 0);
        }
        close(group);
        if (!endRound(state, writerStatus, round, count)) {
            return;
        }
    }
    const double events = totals.received;
    state.counters["us_per_event"] = events > 0 ? totals.readerCpu / events * 1e6 : -1;
    state.counters["reader_events_per_s"] = totals.readerCpu > 0 ? events / totals.readerCpu : -1;
    state.counters["wall_events_per_s"] = totals.wall > 0 ? events / totals.wall : -1;
    state.counters["events_per_read"] = totals.reads > 0 ? events / totals.reads : -1;
    state.counters["received_share"] = events / (static_cast<double>(count) * static_cast<double>(state.iterations()));
    state.counters["lost_markers"] = totals.lost;
}

enum class Marks { closeWrite, closeWriteAndModify, closeWriteAndModifyBesideNames };

// Writes count files of sixteen 4 KiB blocks while a bare reader drains the group's events.
void WriterCostOfTheMarks(benchmark::State& state, Marks marks)
{
    if (!staged()) {
        state.SkipWithError("needs root (private mount namespace and tmpfs)");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    double writerCpu = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const int group = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
        const uint64_t mask = FAN_CLOSE_WRITE | (marks == Marks::closeWrite ? 0 : FAN_MODIFY);
        int names = -1;
        if (marks == Marks::closeWriteAndModifyBesideNames) {
            names = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET,
                                  O_RDONLY | O_CLOEXEC);
        }
        if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, folder.c_str()) != 0 ||
            (marks == Marks::closeWriteAndModifyBesideNames &&
             (names < 0 || fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_RENAME | FAN_DELETE, AT_FDCWD,
                                         folder.c_str()) != 0))) {
            state.SkipWithError("cannot watch the tmpfs (fanotify_init or fanotify_mark failed)");
            return;
        }
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t writer = fork();
        if (writer == 0) {
            const std::string block(4096, 'b');
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) {
                _exit(1);
            }
            for (int i = 0; i < count; ++i) {
                const int fd = open(fileName(round, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) {
                    _exit(1);
                }
                for (int written = 0; written < 16; ++written) {
                    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                        _exit(1);
                    }
                }
                close(fd);
            }
            _exit(0);
        }
        close(go[0]);
        (void)!write(go[1], "g", 1);
        close(go[1]);
        // The reader drains the queue once a millisecond at most, as the daemon's does under a burst.
        alignas(fanotify_event_metadata) static char buffer[batchBufferLength];
        int status = 0;
        rusage usage{};
        for (;;) {
            const ssize_t got = read(group, buffer, sizeof buffer);
            const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; got > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0) {
                    close(event->fd);
                }
            }
            if (wait4(writer, &status, WNOHANG, &usage) == writer) {
                break;
            }
            usleep(1000);
        }
        writerCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        close(group);
        if (names >= 0) {
            close(names);
        }
        if (!endRound(state, status, round, count)) {
            return;
        }
    }
    const double files = static_cast<double>(count) * static_cast<double>(state.iterations());
    state.counters["writer_cpu_us_per_file"] = writerCpu / files * 1e6;
}

const bool registered = [] {
    for (const auto& [marks, name] : {std::pair{Marks::closeWrite, "CloseWrite"},
                                      std::pair{Marks::closeWriteAndModify, "CloseWriteAndModify"},
                                      std::pair{Marks::closeWriteAndModifyBesideNames, "CloseWriteAndModifyBesideNames"}}) {
        benchmark::RegisterBenchmark((std::string("WriterCostOfTheMarks/") + name).c_str(),
            [marks = marks](benchmark::State& state) { WriterCostOfTheMarks(state, marks); })
            ->Arg(5000) // 320 MiB of the tmpfs's 512
            ->ArgName("files")
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    const std::pair<Reading, const char*> readings[] = {
        {handlesBatched, "HandlesBatched"},
        {handlesOneByOne, "HandlesOneByOne"},
        {descriptorsBatched, "DescriptorsBatched"},
        {descriptorsOneByOne, "DescriptorsOneByOne"},
        {descriptorsWithStatAndPath, "DescriptorsWithStatAndPath"},
    };
    for (const auto& [timing, timingName] : {std::pair{live, "live"}, std::pair{backlog, "backlog"}}) {
        for (const auto& [reading, readingName] : readings) {
            benchmark::RegisterBenchmark((std::string(readingName) + "/" + timingName).c_str(),
                [reading, timing](benchmark::State& state) { CloseWriteEventsFromAWriter(state, reading, timing); })
                ->Arg(50000)
                ->ArgName("files")
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
