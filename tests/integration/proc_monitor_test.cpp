// The process register against real processes: the live source, the start-up listing, the
// binary cache, and pruning of the table.
#include "Daemon/ProcMonitor.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/ParkedThread.h"
#include "tests/support/ProcessState.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Binaries with only a path, counted per path; the paths named Apple's get that flag, as the
// signing inspection would set it.
class CountingFactory {
public:
    explicit CountingFactory(std::set<std::string> applePaths = {}) : applePaths_(std::move(applePaths)) {}

    ProcMonitor::BinaryFactory factory()
    {
        return [this](const std::string& path) {
            auto binary = std::make_shared<Binary>();
            binary->path = path;
            binary->isApple = applePaths_.contains(path);
            std::lock_guard guard(lock_);
            ++made_[path];
            return binary;
        };
    }

    int made(const std::string& path)
    {
        std::lock_guard guard(lock_);
        return made_[path];
    }

private:
    std::set<std::string> applePaths_;
    std::mutex lock_;
    std::map<std::string, int> made_;
};

// A child that only waits on a pipe, never execs, and ends when released.
class ForkedChild {
public:
    ForkedChild()
    {
        if (pipe(gate_) != 0) {
            std::abort();
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own gate stays open: a copy of another child's would keep that one waiting.
            dup2(gate_[0], 0);
            closefrom(3);
            char byte;
            [[maybe_unused]] auto got = read(0, &byte, 1);
            _exit(0);
        }
        close(gate_[0]);
    }
    ~ForkedChild()
    {
        close(gate_[1]);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    int gate_[2];
    pid_t pid_;
};

// The live source is subscribed once a fork of ours comes back through it; a fork made before
// the subscription is never seen, so new ones are made until one is. Each stays alive until
// the end, so a notice read late (the source sees every fork on the machine) still finds its
// executable.
bool liveSourceRuns(const ProcMonitor& monitor)
{
    std::vector<std::unique_ptr<ForkedChild>> canaries;
    return eventually([&] {
        if (canaries.size() < 100) {
            canaries.push_back(std::make_unique<ForkedChild>());
        }
        for (int i = 0; i < 20; ++i) {
            for (const auto& canary : canaries) {
                if (auto record = monitor.findProcess(canary->pid()); record && record->type == 2) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    });
}

// The children of a process, from /proc: pids are not handed out in order when other
// programs start processes too.
std::vector<std::int32_t> childrenOf(pid_t parent)
{
    std::vector<std::int32_t> children;
    for (const std::uint32_t pid : enumerateProcesses()) {
        if (getParentID(static_cast<std::int32_t>(pid)) == parent) {
            children.push_back(static_cast<std::int32_t>(pid));
        }
    }
    return children;
}

class LiveMonitor : public testing::Test {
protected:
    void SetUp() override
    {
        monitor.start();
        ASSERT_TRUE(liveSourceRuns(monitor));
    }

    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    CountingFactory binaries{{sleeper}};
    ProcMonitor monitor{binaries.factory()};
};

TEST_F(LiveMonitor, ForkWithoutExecIsTheParentsProgramWithTheParent)
{
    ForkedChild child;
    ASSERT_TRUE(eventually([&] { return monitor.findProcess(child.pid()) != nullptr; }));
    const auto record = monitor.findProcess(child.pid());
    EXPECT_EQ(record->type, 2);
    EXPECT_EQ(record->ppid, getpid());
    EXPECT_EQ(record->path, self);
    EXPECT_TRUE(record->arguments.empty());
    ASSERT_FALSE(record->ancestors.empty());
    EXPECT_EQ(record->ancestors.front(), identifyProcess(getpid()));
    EXPECT_EQ(record->identity(), identifyProcess(child.pid()));
    EXPECT_EQ(record->binary, monitor.findBinary(self));
}

TEST_F(LiveMonitor, ExecReplacesTheForkAndSharesTheBinaryOfItsExecutable)
{
    ChildProcess first({{"/bin/sh", "-c", "sleep 30; true", "first"}});
    ChildProcess second({{"/bin/sh", "-c", "sleep 30; true", "second"}});
    for (const ChildProcess* child : {&first, &second}) {
        ASSERT_TRUE(eventually([&] {
            const auto record = monitor.findProcess(child->pid());
            return record && record->type == 23;
        }));
    }
    const auto record = monitor.findProcess(first.pid());
    EXPECT_EQ(record->path, shell);
    EXPECT_EQ(record->ppid, first.keeperPid());
    EXPECT_EQ(record->arguments, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; true", "first"}));
    EXPECT_EQ(record->binary, monitor.findBinary(shell));
    EXPECT_EQ(monitor.findProcess(second.pid())->binary, record->binary);
    EXPECT_EQ(binaries.made(shell), 1);
}

TEST_F(LiveMonitor, AppleProgramStartedByAnUntrustedOneIsChargedToIt)
{
    ChildProcess starter({{"/bin/sh", "-c", "sleep 30; true"}});
    std::shared_ptr<Process> sleep;
    ASSERT_TRUE(eventually([&] {
        for (const std::int32_t pid : childrenOf(starter.pid())) {
            if (auto record = monitor.findProcess(pid); record && record->path == sleeper) {
                sleep = record;
            }
        }
        return sleep != nullptr;
    }));
    EXPECT_EQ(sleep->ppid, starter.pid());
    EXPECT_TRUE(sleep->binary->isApple);
    ASSERT_TRUE(sleep->untrustedAncestor);
    EXPECT_EQ(sleep->untrustedAncestor, monitor.findProcess(starter.pid()));
    EXPECT_EQ(sleep->untrustedAncestor->path, shell);
}

TEST_F(LiveMonitor, ThreadIsNotRecorded)
{
    const ParkedThread thread;
    ForkedChild marker; // forked after the thread: once it is recorded, the thread's notice was read
    const bool markerRecorded = eventually([&] { return monitor.findProcess(marker.pid()) != nullptr; });
    const auto threadRecord = monitor.findProcess(thread.id());
    const auto ownRecord = monitor.findProcess(getpid()); // a thread's notice names its process too
    ASSERT_TRUE(markerRecorded);
    EXPECT_EQ(threadRecord, nullptr);
    EXPECT_TRUE(!ownRecord || ownRecord->type != 2) << "this process recorded as forked";
}

// Which process source start() engages at each platform level: the live source from 10.12.4
// within a minor version of 12 or more, launch notices (not available here, so logged) below.
TEST(ProcMonitor, StartChoosesTheSourceByPlatformLevel)
{
    ASSERT_TRUE(logToStderr);
    const std::vector<std::pair<const char*, bool>> levels = {
        {"10.11.6", false}, {"10.12.3", false}, {"10.12.4", true}, {"10.13.0", false}, {"10.15.7", true},
    };
    for (const auto& [level, live] : levels) {
        SCOPED_TRACE(level);
        setenv("TIDEWALL_PLATFORM_VERSION", level, 1);
        CountingFactory binaries;
        ProcMonitor monitor{binaries.factory()};
        // Launch notices are set up on the calling thread, so its log line is written by now.
        testing::internal::CaptureStderr();
        monitor.start();
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.find("application launch notices are not available on this system") != std::string::npos, !live)
            << text;
        if (live) {
            EXPECT_TRUE(liveSourceRuns(monitor));
        }
    }
    unsetenv("TIDEWALL_PLATFORM_VERSION");
}

TEST(ProcMonitor, ListingRecordsTheRunningProcesses)
{
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    monitor.enumerateRunningProcesses();
    const auto own = monitor.findProcess(getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->type, 0);
    EXPECT_EQ(own->path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(own->ppid, getppid());
    EXPECT_TRUE(own->arguments.empty());
    const auto first = monitor.findProcess(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ppid, 0);
    EXPECT_EQ(first->ancestors, (std::vector<ProcessIdentity>{{0, std::nullopt}}));
}

TEST(ProcMonitor, FailedListingIsLoggedAndRecordsNothing)
{
    ASSERT_TRUE(logToStderr);
    const auto result = runForked([] {
        // An empty /proc, in a mount namespace of the child's own, lists no process.
        if (!enterPrivateMountNamespace() || !mountTmpfs("/proc")) {
            return 2;
        }
        CountingFactory binaries;
        ProcMonitor monitor{binaries.factory()};
        monitor.enumerateRunningProcesses();
        return monitor.processCount() == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.standardError.find(" ERROR: : failed to enumerate running processes"), std::string::npos)
        << result.standardError;
}

TEST(ProcMonitor, RecordWithoutPidPathOrBinaryIsNotPublished)
{
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    auto noPath = std::make_shared<Process>();
    noPath->pid = getpid();
    monitor.handleNewProcess(noPath);
    auto noPid = std::make_shared<Process>();
    noPid->path = "/usr/bin/true";
    monitor.handleNewProcess(noPid);
    EXPECT_EQ(monitor.processCount(), 0u);

    ProcMonitor unclassified{[](const std::string&) { return BinaryPtr(); }};
    auto process = std::make_shared<Process>();
    process->pid = getpid();
    process->path = "/usr/bin/true";
    unclassified.handleNewProcess(process);
    EXPECT_EQ(unclassified.findProcess(getpid()), nullptr);
    EXPECT_EQ(unclassified.findBinary("/usr/bin/true"), nullptr);
}

TEST(ProcMonitor, ByDefaultTheExecutableIsInspected)
{
    ProcMonitor monitor;
    auto process = std::make_shared<Process>();
    process->pid = getpid();
    process->path = std::filesystem::canonical("/proc/self/exe").string();
    monitor.handleNewProcess(process);
    const auto binary = monitor.findBinary(process->path);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->signingInfo.signatureStatus, signing_status::unsigned_);
    EXPECT_EQ(binary->identifier, hashFile(process->path)); // an unsigned file is known by its contents
    EXPECT_FALSE(binary->identifier.empty());
}

TEST(ProcMonitor, ConcurrentFirstProcessesOfAnExecutableShareOneBinary)
{
    // Every thread makes its own record before any is cached; all must end up with the first.
    std::atomic<int> waiting{8};
    ProcMonitor monitor{[&](const std::string& path) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
            std::this_thread::yield();
        }
        auto binary = std::make_shared<Binary>();
        binary->path = path;
        return binary;
    }};
    std::vector<ProcessPtr> records;
    for (int i = 0; i < 8; ++i) {
        auto process = std::make_shared<Process>();
        process->pid = 5000000 + i;
        process->ppid = 1;
        process->path = "/usr/bin/true";
        records.push_back(process);
    }
    std::vector<std::thread> threads;
    for (const auto& record : records) {
        threads.emplace_back([&monitor, record] { monitor.handleNewProcess(record); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& record : records) {
        EXPECT_EQ(monitor.findProcess(record->pid)->binary, monitor.findBinary("/usr/bin/true"));
    }
}

TEST(ProcMonitor, PruningKeepsTheTableBoundedUnderManyShortLivedProcesses)
{
    std::atomic<ProcMonitor::Clock::duration> elapsed{ProcMonitor::Clock::duration::zero()};
    const auto epoch = ProcMonitor::Clock::now();
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory(), [&] { return epoch + elapsed.load(); }};

    ForkedChild survivor; // alive throughout, and old: never pruned
    auto record = [&](pid_t pid) {
        auto process = std::make_shared<Process>();
        process->pid = pid;
        process->ppid = getpid();
        process->path = "/usr/bin/true";
        monitor.handleNewProcess(process);
    };
    record(survivor.pid());

    std::size_t largest = 0;
    std::map<pid_t, int> recordedAt; // pid to the index of its last process
    constexpr int processCount = 4000;
    for (int i = 0; i < processCount; ++i) {
        const pid_t child = pidOfEndedProcess();
        record(child);
        recordedAt[child] = i;
        largest = std::max(largest, monitor.processCount());
        if (i % 500 == 499) {
            elapsed.store(elapsed.load() + ProcMonitor::recordLifetime);
        }
    }
    EXPECT_LE(largest, 2 * ProcMonitor::pruneThreshold);
    EXPECT_LT(monitor.processCount(), 2 * ProcMonitor::pruneThreshold);
    EXPECT_NE(monitor.findProcess(survivor.pid()), nullptr);
    // The first processes are long gone and old; the last are gone but too young to drop.
    const auto first = std::find_if(recordedAt.begin(), recordedAt.end(), [](auto& e) { return e.second == 0; });
    const auto last = std::find_if(recordedAt.begin(), recordedAt.end(),
                                   [](auto& e) { return e.second == processCount - 1; });
    if (first != recordedAt.end()) {
        EXPECT_EQ(monitor.findProcess(first->first), nullptr);
    }
    ASSERT_NE(last, recordedAt.end());
    EXPECT_NE(monitor.findProcess(last->first), nullptr);
}

TEST(ProcMonitor, LaunchNoticeRecordsTheBundlesExecutable)
{
    TempDirectory bundle;
    bundle.write("Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>CFBundleExecutable</key><string>Tool</string></dict></plist>\n");
    bundle.write("Contents/MacOS/Tool", "");
    CountingFactory binaries;
    ProcMonitor monitor{binaries.factory()};
    ForkedChild launched;
    monitor.appLaunched(launched.pid(), bundle.path());
    const auto record = monitor.findProcess(launched.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, bundle.path() + "/Contents/MacOS/Tool");
    EXPECT_EQ(record->ppid, getpid());
    EXPECT_EQ(record->type, 0);
    EXPECT_TRUE(record->arguments.empty());

    ForkedChild missing;
    monitor.appLaunched(missing.pid(), bundle.path() + "/nonexistent.app");
    EXPECT_EQ(monitor.findProcess(missing.pid()), nullptr);
}

} // namespace
