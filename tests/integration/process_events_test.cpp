// The live process source against real processes: forks, execs and threads of this test.
#include "Platform/ProcessEvents.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/ParkedThread.h"
#include "tests/support/ProcessState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::ProcessEvent;
using Kind = ProcessEvent::Kind;

// Log lines go to stderr too, so a child's set-up failure can be read back.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Collects the events of a live source on a thread of its own.
class Recorder {
public:
    Recorder()
    {
        ready_ = events_.open();
        if (ready_) {
            reader_ = std::thread([this] {
                while (events_.read([this](ProcessEvent&& event) {
                    std::lock_guard lock(mutex_);
                    if (event.kind == Kind::exit) {
                        ends_.push_back(event.process);
                    } else {
                        records_.push_back(std::move(event));
                    }
                    changed_.notify_all();
                })) {
                }
            });
        }
    }
    ~Recorder()
    {
        events_.stop();
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    bool ready() const { return ready_; }

    // The first fork or exec that matches, waiting for it up to a generous bound.
    std::optional<ProcessEvent> find(const std::function<bool(const ProcessEvent&)>& match)
    {
        std::unique_lock lock(mutex_);
        std::optional<ProcessEvent> found;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& record : records_) {
                if (match(record)) {
                    found = record;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The first end announced of the pid, waiting for it up to a generous bound.
    std::optional<platform::ProcessIdentity> endOf(pid_t pid)
    {
        std::unique_lock lock(mutex_);
        std::optional<platform::ProcessIdentity> found;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& ended : ends_) {
                if (ended.pid == pid) {
                    found = ended;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Whether an end of the pid has been announced by now.
    bool sawEnd(pid_t pid)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(ends_.begin(), ends_.end(), [&](const auto& ended) { return ended.pid == pid; });
    }

    bool any(const std::function<bool(const ProcessEvent&)>& match)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(records_.begin(), records_.end(), match);
    }

private:
    platform::ProcessEvents events_;
    bool ready_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProcessEvent> records_;
    std::vector<platform::ProcessIdentity> ends_;
    std::thread reader_;
};

bool isForkOf(const ProcessEvent& event, pid_t child)
{
    return event.kind == Kind::fork && event.process.pid == child;
}

bool isExecOf(const ProcessEvent& event, pid_t pid)
{
    return event.kind == Kind::exec && event.process.pid == pid;
}

// A fork names child and parent; an exec read while its process runs carries what its record
// needs: start time, parent, arguments, and the file it runs, held open.
TEST(ProcessEvents, ForkAndExecAreCompletedWhileTheProcessRuns)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.ready());
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The exec'd program waits on the pipe, so its /proc entry outlives the notice.
        dup2(gate[0], 0);
        close(gate[1]);
        execl("/bin/sh", "sh", "-c", "read line; exit 0", "tidewall test arg", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(gate[0]);
    const auto forked = recorder.find([&](const auto& e) { return isForkOf(e, child); });
    const auto exec = recorder.find([&](const auto& e) { return isExecOf(e, child); });
    const auto started = platform::getProcessStartTime(child);
    const auto shell = platform::ExecutableFile::atPath("/bin/sh");
    close(gate[1]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(forked);
    EXPECT_EQ(forked->parent.pid, getpid());
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->process, (platform::ProcessIdentity{child, started}));
    EXPECT_EQ(exec->parent.pid, getpid());
    EXPECT_EQ(exec->arguments, (std::vector<std::string>{"sh", "-c", "read line; exit 0", "tidewall test arg"}));
    EXPECT_EQ(exec->argumentCount, 4u);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(exec->opened);
    EXPECT_TRUE(exec->opened->identity().isSameFile(shell->identity()));
    EXPECT_EQ(exec->executable, exec->opened->identity());
    EXPECT_EQ(exec->path, shell->path());
}

// Notices read after their process was collected: nothing of it is left in /proc, and the
// exec still names the parent from the fork that came just before it.
TEST(ProcessEvents, AnExecReadAfterItsProcessWentKeepsTheParentOfItsFork)
{
    platform::ProcessEvents events;
    ASSERT_TRUE(events.open());
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::optional<ProcessEvent> exec;
    while (!exec && events.read([&](ProcessEvent&& event) {
        if (isExecOf(event, child)) {
            exec = std::move(event);
        }
    })) {
    }
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->parent.pid, getpid());
    EXPECT_FALSE(exec->process.startTime);
    EXPECT_FALSE(exec->opened);
    EXPECT_TRUE(exec->path.empty()) << exec->path;
}

TEST(ProcessEvents, ThreadIsNotAProcess)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.ready());
    const ParkedThread thread;
    // A fork made after the thread is a marker: once it is seen, the thread's notice was read too.
    const pid_t marker = pidOfEndedProcess();
    const bool markerSeen = recorder.find([&](const auto& r) { return isForkOf(r, marker); }).has_value();
    // The kernel's notice of a thread names the thread and its process: neither is a new process.
    const bool threadSeen = recorder.any([&](const auto& r) { return isForkOf(r, thread.id()) || isForkOf(r, getpid()); });
    ASSERT_TRUE(markerSeen);
    EXPECT_FALSE(threadSeen);
}

// The end of a process is handed on with its identity: a zombie's still has its start time. A
// thread's end is no process's end.
TEST(ProcessEvents, AProcessEndIsHandedOnAndAThreadsIsNot)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.ready());
    const pid_t zombie = fork();
    if (zombie == 0) {
        _exit(0);
    }
    ASSERT_TRUE(waitForProcessState(zombie, 'Z'));
    const std::optional<unsigned long long> started = platform::getProcessStartTime(zombie);
    pid_t thread = 0;
    std::thread([&] { thread = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const pid_t marker = pidOfEndedProcess(); // ended after the thread: once its end is seen, so was the thread's

    const auto zombieEnd = recorder.endOf(zombie);
    const bool markerSeen = recorder.endOf(marker).has_value();
    waitpid(zombie, nullptr, 0);
    ASSERT_TRUE(zombieEnd);
    EXPECT_EQ(*zombieEnd, (platform::ProcessIdentity{zombie, started}));
    ASSERT_TRUE(markerSeen);
    EXPECT_FALSE(recorder.sawEnd(thread));
}

// A burst that overflows the receive queue while nobody reads is logged, and reading goes on:
// a fork made afterwards still arrives.
TEST(ProcessEvents, OverflowedQueueIsLoggedAndReadingGoesOn)
{
    ASSERT_TRUE(logToStderr);
    const auto result = runForked([] {
        alarm(60); // a source that stopped delivering would wait for ever
        platform::ProcessEvents events(1); // the kernel raises it to its smallest queue
        if (!events.open()) {
            return 2;
        }
        for (int i = 0; i < 200; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                _exit(0);
            }
            waitpid(child, nullptr, 0);
        }
        // Markers are forked until one comes through: on a busy machine even a drained small
        // queue may overflow again.
        std::atomic<pid_t> marker{0};
        std::atomic<bool> seen{false};
        std::thread markers([&] {
            while (!seen) {
                const pid_t child = fork();
                if (child == 0) {
                    _exit(0);
                }
                marker = child;
                waitpid(child, nullptr, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        bool reading = true;
        while (reading && !seen) {
            reading = events.read([&](ProcessEvent&& event) {
                if (marker != 0 && isForkOf(event, marker)) {
                    seen = true;
                }
            });
        }
        seen = true;
        markers.join();
        return reading ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardError.find(" ERROR: : lost process events (receive queue overflowed)"), std::string::npos)
        << result.standardError;
}

// Set-up that cannot succeed ends with a logged cause: a network namespace has no process
// connector, and an unprivileged user may not subscribe.
TEST(ProcessEvents, SetUpFailureIsLogged)
{
    ASSERT_TRUE(logToStderr);
    struct Case {
        const char* name;
        std::function<bool()> confine;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"own network namespace", [] { return unshare(CLONE_NEWNET) == 0; },
         " ERROR: : failed to listen to process events (Connection refused)"},
        {"unprivileged user", [] { return setgid(65534) == 0 && setuid(65534) == 0; },
         " ERROR: : failed to bind process connector (Operation not permitted)"},
    };
    for (const auto& [name, confine, message] : cases) {
        SCOPED_TRACE(name);
        const auto result = runForked([&confine = confine] {
            if (!confine()) {
                return 2;
            }
            platform::ProcessEvents events;
            bool ended = !events.open();
            while (!ended) {
                ended = !events.read([](const auto&) {});
            }
            return 0;
        });
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_NE(result.standardError.find(message), std::string::npos) << result.standardError;
    }
}

} // namespace
