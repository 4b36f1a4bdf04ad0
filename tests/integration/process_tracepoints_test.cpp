// The kernel's process source against real processes: what each fork, exec and exit carries,
// read after the process has gone; threads; the family left out in the kernel; a path across
// a mount point; records that do not hold together.
#include "Platform/ExecutableFile.h"
#include "Platform/ProcessQueries.h"
#include "Platform/ProcessTracepointRecord.h"
#include "Platform/ProcessTracepoints.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/ParkedThread.h"
#include "tests/support/ProcessState.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::ProcessEvent;
using Kind = ProcessEvent::Kind;

const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Reads the source until match has been seen or 20 s have passed; every event read is kept.
class Reader {
public:
    explicit Reader(std::int32_t unwatched = 0) : source_(unwatched) { ready_ = source_.open(&failure_); }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }

    std::optional<ProcessEvent> find(const std::function<bool(const ProcessEvent&)>& match)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<ProcessEvent> found;
        std::size_t looked = 0;
        const auto look = [&] {
            for (; !found && looked < events_.size(); ++looked) {
                if (match(events_[looked])) {
                    found = events_[looked];
                }
            }
            return found.has_value();
        };
        while (!look() && std::chrono::steady_clock::now() < deadline) {
            // The sink outlives the read: readWaiting hands records to it later.
            source_.read([this](ProcessEvent&& event) { events_.push_back(std::move(event)); });
        }
        return found;
    }

    // What readWaiting hands over, to the reads' sink, with no read of its own.
    void readWaiting() { source_.readWaiting(); }

    bool any(const std::function<bool(const ProcessEvent&)>& match) const
    {
        return std::any_of(events_.begin(), events_.end(), match);
    }

private:
    platform::ProcessTracepoints source_;
    bool ready_ = false;
    std::string failure_;
    std::vector<ProcessEvent> events_;
};

std::function<bool(const ProcessEvent&)> is(Kind kind, pid_t pid)
{
    return [=](const ProcessEvent& event) { return event.kind == kind && event.process.pid == pid; };
}

// A child that execs argv once the gate closes and then ends at once; its start time is read
// while it still waits, so the records can be checked after it is gone.
struct EndedChild {
    pid_t pid = -1;
    std::optional<unsigned long long> startTime;
};

EndedChild runToTheEnd(const std::vector<std::string>& argv)
{
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        return {};
    }
    EndedChild child;
    child.pid = fork();
    if (child.pid == 0) {
        close(gate[1]);
        char byte;
        [[maybe_unused]] const auto got = read(gate[0], &byte, 1);
        std::vector<char*> pointers;
        for (const auto& argument : argv) {
            pointers.push_back(const_cast<char*>(argument.c_str()));
        }
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(gate[0]);
    child.startTime = platform::getProcessStartTime(child.pid);
    close(gate[1]);
    waitpid(child.pid, nullptr, 0);
    return child;
}

TEST(ProcessTracepoints, AProcessGoneBeforeItsRecordsAreReadIsKnownFromThem)
{
    Reader reader;
    ASSERT_TRUE(reader.ready()) << reader.failure();
    const auto shell = platform::ExecutableFile::atPath("/bin/sh");
    const auto ownFile = platform::identityOfExecutable(getpid());
    ASSERT_TRUE(shell && ownFile);
    // Nothing is read until the child has ended and been reaped.
    const EndedChild child = runToTheEnd({"/bin/sh", "-c", "exit 0", "an argument"});
    ASSERT_TRUE(child.startTime);
    const platform::ProcessIdentity identity{child.pid, child.startTime};
    const platform::ProcessIdentity self{getpid(), platform::getProcessStartTime(getpid())};

    const auto fork = reader.find(is(Kind::fork, child.pid));
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->process, identity);
    EXPECT_EQ(fork->parent, self);
    EXPECT_EQ(fork->executable, ownFile); // a fork runs its parent's file
    EXPECT_EQ(fork->uid, getuid());

    const auto exec = reader.find(is(Kind::exec, child.pid));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->process, identity);
    EXPECT_EQ(exec->parent, self);
    EXPECT_EQ(exec->executable, shell->identity());
    EXPECT_EQ(exec->path, shell->path());
    EXPECT_EQ(exec->argumentCount, 4u);
    EXPECT_EQ(exec->arguments, (std::vector<std::string>{"/bin/sh", "-c", "exit 0", "an argument"}));

    const auto exit = reader.find(is(Kind::exit, child.pid));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->process, identity);
    EXPECT_FALSE(exit->executable);
}

// What the kernel holds for the next batch is handed over at once by readWaiting, on the
// caller's thread and to the reads' sink: one that must know every process made before now
// need not wait for that batch.
TEST(ProcessTracepoints, WhatTheKernelHoldsIsHandedOverOnDemand)
{
    Reader reader;
    ASSERT_TRUE(reader.ready()) << reader.failure();
    reader.readWaiting(); // before any read: there is no sink yet, and nothing is lost
    const EndedChild first = runToTheEnd({"/bin/true"});
    ASSERT_TRUE(reader.find(is(Kind::exit, first.pid))) << "the reads' sink is set";

    const EndedChild second = runToTheEnd({"/bin/true"});
    reader.readWaiting();
    // Its fork and exec were told as they happened; its end is told once the kernel frees it,
    // which may be later.
    EXPECT_TRUE(reader.any(is(Kind::fork, second.pid)));
    EXPECT_TRUE(reader.any(is(Kind::exec, second.pid)));
}

// An exec's arguments are read up to a bound: those past it are left off, none is cut short,
// and the count is the whole one.
TEST(ProcessTracepoints, ManyArgumentsAreKeptWholeAndCounted)
{
    Reader reader;
    ASSERT_TRUE(reader.ready()) << reader.failure();
    std::vector<std::string> argv{"/bin/true"};
    for (int i = 0; i < 400; ++i) {
        argv.push_back("argument-" + std::to_string(i));
    }
    const EndedChild child = runToTheEnd(argv);
    const auto exec = reader.find(is(Kind::exec, child.pid));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->argumentCount, argv.size());
    ASSERT_GT(exec->arguments.size(), 10u);
    ASSERT_LT(exec->arguments.size(), argv.size());
    EXPECT_TRUE(std::equal(exec->arguments.begin(), exec->arguments.end(), argv.begin()));
}

// A thread's start and end are no process's; the process's own end comes once, with its last
// thread, even when that is not its first.
TEST(ProcessTracepoints, ThreadsAreNoProcessesAndAProcessEndsOnce)
{
    Reader reader;
    ASSERT_TRUE(reader.ready()) << reader.failure();
    int threadIds[2];
    ASSERT_EQ(pipe(threadIds), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::thread([&] {
            const pid_t id = gettid();
            [[maybe_unused]] const auto written = write(threadIds[1], &id, sizeof id);
            usleep(200000);
            _exit(0);
        }).detach();
        syscall(SYS_exit, 0); // the first thread alone leaves, before the process ends
    }
    close(threadIds[1]);
    pid_t threadId = 0;
    ASSERT_EQ(read(threadIds[0], &threadId, sizeof threadId), static_cast<ssize_t>(sizeof threadId));
    close(threadIds[0]);
    waitpid(child, nullptr, 0);
    // A task is freed after a grace period, so the ends of two processes may be told in either
    // order: wait for the child's own, then read past a later process's end for any repeat.
    ASSERT_TRUE(reader.find(is(Kind::exit, child)));
    const pid_t marker = pidOfEndedProcess();
    ASSERT_TRUE(reader.find(is(Kind::exit, marker)));
    EXPECT_TRUE(reader.any(is(Kind::fork, child)));
    EXPECT_FALSE(reader.any([&](const ProcessEvent& e) { return e.process.pid == threadId; }));
    int exits = 0;
    reader.any([&](const ProcessEvent& e) {
        exits += is(Kind::exit, child)(e);
        return false;
    });
    EXPECT_EQ(exits, 1);
}

// The processes of the unwatched one (the daemon) are left out in the kernel: its own end and
// what it starts, whatever that runs; other processes are not.
TEST(ProcessTracepoints, TheUnwatchedProcessAndWhatItStartsAreLeftOut)
{
    int gate[2], report[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t unwatched = fork();
    if (unwatched == 0) {
        close(gate[1]);
        char byte;
        [[maybe_unused]] auto got = read(gate[0], &byte, 1);
        const pid_t started = fork();
        if (started == 0) {
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        waitpid(started, nullptr, 0);
        [[maybe_unused]] auto written = write(report[1], &started, sizeof started);
        _exit(0);
    }
    close(gate[0]);
    close(report[1]);
    Reader reader(unwatched);
    ASSERT_TRUE(reader.ready()) << reader.failure();
    close(gate[1]);
    pid_t started = 0;
    ASSERT_EQ(read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    close(report[0]);
    waitpid(unwatched, nullptr, 0);
    const pid_t marker = pidOfEndedProcess();
    ASSERT_TRUE(reader.find(is(Kind::exit, marker)));
    EXPECT_TRUE(reader.any(is(Kind::fork, marker)));
    EXPECT_FALSE(reader.any([&](const ProcessEvent& e) {
        return e.process.pid == unwatched || e.process.pid == started;
    }));
}

// The path is spelled from the file up through the mount points above it, as the process's
// mount tree has it.
TEST(ProcessTracepoints, ThePathCrossesMountPoints)
{
    Reader reader;
    ASSERT_TRUE(reader.ready()) << reader.failure();
    TempDirectory scratch;
    const std::string mountPoint = scratch.path() + "/mounted";
    const std::string inner = mountPoint + "/deeper";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A tmpfs of its own, and inside it another, in a mount namespace of its own.
        const bool staged = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mkdir(mountPoint.c_str(), 0755) == 0 &&
                            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, nullptr) == 0 &&
                            mkdir(inner.c_str(), 0755) == 0 && mount("tmpfs", inner.c_str(), "tmpfs", 0, nullptr) == 0 &&
                            mkdir((inner + "/bin").c_str(), 0755) == 0 &&
                            std::system(("cp /bin/true " + inner + "/bin/copy").c_str()) == 0;
        [[maybe_unused]] auto written = write(report[1], &staged, sizeof staged);
        if (staged) {
            execl((inner + "/bin/copy").c_str(), "copy", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    close(report[1]);
    bool staged = false;
    ASSERT_EQ(read(report[0], &staged, sizeof staged), static_cast<ssize_t>(sizeof staged));
    close(report[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(staged);
    const auto exec = reader.find(is(Kind::exec, child));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->path, inner + "/bin/copy");
}

// The reader's pace against records arriving at the given times (in microseconds, in order):
// when each is read, with the reader looking at once after each pause, as read() does.
std::vector<std::chrono::microseconds> readTimes(const std::vector<std::chrono::microseconds>& arrivals)
{
    using Pacing = platform::ProcessTracepoints::Pacing;
    Pacing pacing;
    const Pacing::Clock::time_point boot{};
    std::vector<std::chrono::microseconds> read(arrivals.size());
    std::chrono::microseconds looks{0};
    for (std::size_t next = 0; next < arrivals.size();) {
        const bool waited = arrivals[next] > looks;
        looks = std::max(looks, arrivals[next]);
        for (; next < arrivals.size() && arrivals[next] <= looks; ++next) {
            read[next] = looks;
        }
        looks += std::chrono::duration_cast<std::chrono::microseconds>(pacing.pauseAfterRead(waited, boot + looks));
    }
    return read;
}

// A lone new process is read within a few milliseconds, however long the batch interval; a
// steady stream is read in batches no more often than that interval, none held longer.
TEST(ProcessTracepoints, ALoneProcessIsReadAtOnceAndAStreamInBatches)
{
    using namespace std::chrono_literals;
    using platform::ProcessTracepoints;
    // A fork, its exec 400 us later and its end 1 ms after that, after a quiet second; then
    // another such process 30 ms after the first.
    const auto lone = readTimes({1000ms, 1000400us, 1001400us, 1030ms, 1030400us, 1031400us});
    for (const std::size_t exec : {1, 4}) {
        EXPECT_LE(lone[exec] - lone[exec - 1], ProcessTracepoints::followUpInterval) << "exec " << exec;
    }
    EXPECT_EQ(lone[0], 1000ms) << "the first record after a quiet spell waits for nothing";

    // One record every 200 us for two seconds (5,000 records a second).
    std::vector<std::chrono::microseconds> stream;
    for (std::chrono::microseconds at = 1ms; at < 2s; at += 200us) {
        stream.push_back(at);
    }
    const auto batched = readTimes(stream);
    const auto readsOf = [](const std::vector<std::chrono::microseconds>& times) { return std::set(times.begin(), times.end()).size(); };
    EXPECT_LE(readsOf(batched), 2s / ProcessTracepoints::batchInterval + 2) << "reads of the stream";
    std::chrono::microseconds longest{0};
    for (std::size_t i = 0; i < stream.size(); ++i) {
        longest = std::max(longest, batched[i] - stream[i]);
    }
    EXPECT_LE(longest, ProcessTracepoints::batchInterval);

    // A stream whose records come just too far apart to be waiting at each look is a stream all
    // the same.
    std::vector<std::chrono::microseconds> sparse;
    for (std::chrono::microseconds at = 1ms; at < 2s; at += ProcessTracepoints::batchInterval + 1ms) {
        sparse.push_back(at);
        sparse.push_back(at + ProcessTracepoints::followUpInterval + 1ms);
    }
    EXPECT_LE(readsOf(readTimes(sparse)), 2s / ProcessTracepoints::batchInterval + 2) << "reads of the sparse stream";
}

// A record whose lengths reach past what arrived, or of an unknown kind, is no event.
TEST(ProcessTracepoints, RecordsThatDoNotHoldTogetherAreRefused)
{
    const auto decoded = [](const std::function<void(traced_process&)>& change, std::size_t size) {
        traced_process record{};
        record.kind = tracedExec;
        record.hasFile = 1;
        record.pathComplete = 1;
        std::memcpy(record.data, "true\0bin\0", 9);
        record.pathLength = 9;
        change(record);
        return platform::ProcessTracepoints::decode(&record, size);
    };
    constexpr std::size_t header = offsetof(traced_process, data);
    const auto whole = decoded([](traced_process&) {}, header + 9);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->path, "/bin/true");
    EXPECT_FALSE(decoded([](traced_process&) {}, header - 1));
    EXPECT_FALSE(decoded([](traced_process&) {}, header + 8));
    EXPECT_FALSE(decoded([](traced_process& r) { r.kind = 9; }, header + 9));
    EXPECT_FALSE(decoded([](traced_process& r) { r.argumentLength = 1; }, header + 9));
    EXPECT_FALSE(decoded([](traced_process& r) { r.pathLength = 0xffffffff; }, header + 9));
    // A path whose last name is cut off is not spelled out at all.
    const auto cut = decoded([](traced_process& r) { r.data[8] = 'x'; }, header + 9);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->path, "");
}

} // namespace
