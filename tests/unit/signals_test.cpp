#include "Platform/ProcessQueries.h"
#include "Platform/Signals.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ForkedCall.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::ProcessIdentity;
using platform::getParentID;
using platform::getProcessStartTime;
using platform::identifyProcess;
using platform::sendSignal;

namespace {

TEST(ProcessStartTime, NamesOneProcessWhateverItsName)
{
    // A name with blanks and parentheses must not shift the fields that follow it.
    TempDirectory work;
    const std::string odd = copyOfProgram(work, "/bin/sleep", "a) 9 (b");
    ChildProcess earlier(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    usleep(20000); // at least one clock tick apart
    ChildProcess later(ProgramRun{.arguments = {odd, "30"}});
    ASSERT_TRUE(waitForProcessState(later.pid(), 'S'));
    EXPECT_EQ(getParentID(later.pid()), later.keeperPid());

    const auto own = getProcessStartTime(getpid());
    const auto first = getProcessStartTime(earlier.pid());
    const auto second = getProcessStartTime(later.pid());
    ASSERT_TRUE(own && first && second);
    EXPECT_LE(*own, *first);
    EXPECT_LT(*first, *second);
    EXPECT_EQ(identifyProcess(later.pid()), (ProcessIdentity{later.pid(), second}));

    EXPECT_EQ(getProcessStartTime(pidOfEndedProcess()), std::nullopt);
    EXPECT_EQ(getProcessStartTime(0), std::nullopt);
    EXPECT_EQ(getProcessStartTime(-7), std::nullopt);
}

TEST(Signals, ReachOnlyTheProcessTheyName)
{
    ChildProcess sleeper(ProgramRun{.arguments = {"/bin/sleep", "30"}});
    ASSERT_TRUE(waitForProcessState(sleeper.pid(), 'S'));
    const ProcessIdentity identity = identifyProcess(sleeper.pid());
    ASSERT_TRUE(identity.startTime);

    // Another start time is another process of the same pid; an unknown one proves nothing.
    EXPECT_EQ(sendSignal({sleeper.pid(), *identity.startTime + 1}, SIGKILL), ESRCH);
    EXPECT_EQ(sendSignal({sleeper.pid(), std::nullopt}, SIGKILL), ESRCH);
    EXPECT_EQ(processState(sleeper.pid()), 'S') << "not signalled";

    EXPECT_EQ(sendSignal(identity, SIGSTOP), 0);
    EXPECT_TRUE(waitForProcessState(sleeper.pid(), 'T'));
    EXPECT_EQ(sendSignal(identity, SIGKILL), 0);
    EXPECT_EQ(sleeper.wait().signal, SIGKILL);
    EXPECT_EQ(sendSignal(identity, SIGKILL), ESRCH) << "gone";

    // Ended but not yet reaped: a stop would reach nothing that could still write.
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_TRUE(waitForProcessState(ended, 'Z'));
    const ProcessIdentity zombie = identifyProcess(ended);
    ASSERT_TRUE(zombie.startTime);
    EXPECT_EQ(sendSignal(zombie, SIGSTOP), ESRCH) << "ended";
    waitpid(ended, nullptr, 0);

    // Never the first process, groups, everyone, or the caller itself.
    for (const std::int32_t pid : {1, 0, -1, -42, static_cast<std::int32_t>(getpid())}) {
        EXPECT_EQ(sendSignal(identifyProcess(pid), 0), EPERM) << pid;
    }
}

// A process that ends and whose pid the kernel hands to a new process: the old identity
// never reaches the new one. The reuse is forced in a pid namespace of the test's own, whose
// next pid is set through ns_last_pid.
TEST(Signals, APidTakenByANewProcessIsNotSignalled)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const ProgramResult result = runForked([] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            std::perror("unshare");
            return 10;
        }
        const pid_t init = fork(); // the namespace's first process
        if (init != 0) {
            int status = 0;
            waitpid(init, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 11;
        }
        // /proc of the namespace, so that pids and start times are read as its own.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::perror("mount");
            _exit(12);
        }
        const auto sleeper = [] {
            const pid_t pid = fork();
            if (pid == 0) {
                pause();
                _exit(0);
            }
            return pid;
        };
        const pid_t first = sleeper();
        const ProcessIdentity old = identifyProcess(first);
        usleep(20000); // the new process starts at least one clock tick later
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
        std::ofstream(("/proc/sys/kernel/ns_last_pid")) << first - 1;
        const pid_t second = sleeper();
        if (second != first || !old.startTime) {
            std::fprintf(stderr, "pid %d was not reused (got %d)\n", first, second);
            _exit(13);
        }
        const int error = sendSignal(old, SIGKILL);
        int status = 0;
        const bool untouched = waitpid(second, &status, WNOHANG) == 0;
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
        if (error != ESRCH || !untouched) {
            std::fprintf(stderr, "error %d, new process %s\n", error, untouched ? "untouched" : "signalled");
            _exit(14);
        }
        _exit(0);
    });
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
}

} // namespace
