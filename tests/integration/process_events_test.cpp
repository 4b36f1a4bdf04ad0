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

using platform::AuditToken;
using Kind = AuditToken::Kind;

// Log lines go to stderr too, so a child's set-up failure can be read back.
const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

// Collects the records of a live source on a thread of its own.
class Recorder {
public:
    Recorder()
    {
        ready_ = events_.open();
        if (ready_) {
            reader_ = std::thread([this] {
                while (events_.read(
                    [this](const std::vector<AuditToken>& record) {
                        std::lock_guard lock(mutex_);
                        records_.push_back(record);
                        changed_.notify_all();
                    },
                    [this](const platform::ProcessIdentity& ended) {
                        std::lock_guard lock(mutex_);
                        ends_.push_back(ended);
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

    // The first record that matches, waiting for it up to a generous bound.
    std::optional<std::vector<AuditToken>> find(const std::function<bool(const std::vector<AuditToken>&)>& match)
    {
        std::unique_lock lock(mutex_);
        std::optional<std::vector<AuditToken>> found;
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

    bool any(const std::function<bool(const std::vector<AuditToken>&)>& match)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(records_.begin(), records_.end(), match);
    }

private:
    platform::ProcessEvents events_;
    bool ready_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<AuditToken>> records_;
    std::vector<platform::ProcessIdentity> ends_;
    std::thread reader_;
};

std::vector<Kind> kinds(const std::vector<AuditToken>& record)
{
    std::vector<Kind> out;
    for (const auto& token : record) {
        out.push_back(token.kind);
    }
    return out;
}

bool isForkOf(const std::vector<AuditToken>& record, pid_t child)
{
    return record.size() == 4 && record[0].eventType == platform::auditEventFork &&
           record[1].argumentValue == static_cast<std::uint32_t>(child);
}

bool isExecOf(const std::vector<AuditToken>& record, pid_t pid)
{
    return record.size() >= 4 && record[0].eventType == platform::auditEventExecve && record[1].subjectPid == pid;
}

TEST(ProcessEvents, ForkBecomesAForkRecordOfChildAndParent)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.ready());
    const pid_t child = pidOfEndedProcess();
    const auto record = recorder.find([&](const auto& r) { return isForkOf(r, child); });
    ASSERT_TRUE(record);
    EXPECT_EQ(kinds(*record), (std::vector{Kind::header, Kind::argument, Kind::subject, Kind::trailer}));
    EXPECT_EQ((*record)[2].subjectPid, getpid());
}

TEST(ProcessEvents, ExecCarriesPidAndArguments)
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
    const auto record = recorder.find([&](const auto& r) { return isExecOf(r, child); });
    close(gate[1]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(kinds(*record), (std::vector{Kind::header, Kind::subject, Kind::execArguments, Kind::trailer}));
    EXPECT_EQ((*record)[2].arguments, (std::vector<std::string>{"sh", "-c", "read line; exit 0", "tidewall test arg"}));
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
            reading = events.read([&](const std::vector<AuditToken>& record) {
                if (marker != 0 && isForkOf(record, marker)) {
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
