#include "tests/support/ChildProcess.h"

#include "Shared/FileContents.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void failInChild(const char* what)
{
    std::perror(what);
    _exit(127);
}

// What the keeper sends first.
struct KeeperStart {
    pid_t keeper;
    pid_t program;
};

bool readAll(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeValue(int fd, const auto& value)
{
    return writeAll(fd, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

// Every descriptor but 0-2 and the two given: the keeper must hold no copy of the test's
// pipes and sockets, or their readers would never see them close.
void closeAllBut(int first, int second)
{
    const unsigned low = static_cast<unsigned>(std::min(first, second));
    const unsigned high = static_cast<unsigned>(std::max(first, second));
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
}

[[noreturn]] void runProgramInChild(const ProgramRun& run, const std::string& outPath, const std::string& errPath,
                                    std::optional<gid_t> group)
{
    // Close-on-exec, so the program gets only 0, 1 and 2 (dup2 clears the flag on those).
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = open(run.standardInput.c_str(), O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        failInChild("redirect");
    }
    for (const std::string& entry : run.environment) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            unsetenv(entry.c_str());
        } else {
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
    }
    if (run.beforeExec) {
        run.beforeExec();
    }
    if (run.asUser) {
        if (setgroups(0, nullptr) != 0 || setgid(*group) != 0 || setuid(*run.asUser) != 0) {
            failInChild("drop privileges");
        }
    }
    std::vector<char*> argv;
    for (const std::string& argument : run.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    failInChild(argv[0]);
}

// The keeper: in a session of its own, it starts the program, reports both pids, and once the
// program has ended reports its wait status; it kills the program if the test ends first. It
// reaps the program only when the test lets go (closes the release pipe), so until the test
// has seen the end, the pid stays the program's (a zombie), as for a child of the test's own.
[[noreturn]] void keep(const ProgramRun& run, const std::string& outPath, const std::string& errPath,
                       std::optional<gid_t> group, int report, int release)
{
    setsid();
    closeAllBut(report, release);
    // Start with the default signal state whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const pid_t program = fork();
    if (program == 0) {
        runProgramInChild(run, outPath, errPath, group);
    }
    // A test that has gone must not end the keeper before it has reaped the program (set after
    // the fork, since an ignored signal stays ignored across exec).
    signal(SIGPIPE, SIG_IGN);
    const KeeperStart start{getpid(), program};
    if (program < 0 || !writeValue(report, start)) {
        _exit(1);
    }
    // Should the test end before the program, so does the program: nothing a test started
    // outlives it.
    const int programFd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    pollfd watched[] = {{programFd, POLLIN, 0}, {release, POLLIN, 0}};
    while (programFd >= 0 && (poll(watched, 2, -1) < 0 ? errno == EINTR : watched[0].revents == 0)) {
        if (watched[1].revents != 0) {
            syscall(SYS_pidfd_send_signal, programFd, SIGKILL, nullptr, 0);
            watched[1].fd = -1;
        }
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    if (info.si_code == CLD_EXITED) {
        status = W_EXITCODE(info.si_status, 0);
    } else {
        status = W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
    }
    writeValue(report, status);
    char ignored;
    ssize_t got;
    while ((got = read(release, &ignored, 1)) > 0 || (got < 0 && errno == EINTR)) {
    }
    waitpid(program, nullptr, 0);
    _exit(0);
}

} // namespace

ChildProcess::ChildProcess(const ProgramRun& run)
{
    const std::string outPath = outputs_.path() + "/stdout";
    const std::string errPath = outputs_.path() + "/stderr";
    // Looked up before the fork: the child of a process with other threads may only make
    // async-signal-safe calls, and getpwuid is none.
    std::optional<gid_t> group;
    if (run.asUser) {
        const passwd* user = getpwuid(*run.asUser);
        group = user ? user->pw_gid : static_cast<gid_t>(*run.asUser);
    }
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    std::fflush(nullptr);
    // A launcher forks the keeper and ends at once, so the keeper's parent becomes the first
    // process (or the nearest subreaper), never the test.
    const pid_t launcher = fork();
    if (launcher < 0) {
        std::perror("fork");
        std::abort();
    }
    if (launcher == 0) {
        const pid_t keeper = fork();
        if (keeper == 0) {
            keep(run, outPath, errPath, group, report[1], release[0]);
        }
        _exit(keeper < 0 ? 1 : 0);
    }
    close(report[1]);
    close(release[0]);
    while (waitpid(launcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    KeeperStart start{};
    if (!readAll(report[0], &start, sizeof start) || start.program <= 0) {
        std::fprintf(stderr, "ChildProcess: the keeper could not start %s\n", run.arguments.at(0).c_str());
        std::abort();
    }
    keeper_ = start.keeper;
    pid_ = start.program;
    statusPipe_ = report[0];
    releasePipe_ = release[1];
}

ChildProcess::~ChildProcess()
{
    if (!hasEnded()) {
        kill(pid_, SIGKILL);
        wait();
    }
    close(statusPipe_);
    if (releasePipe_ >= 0) {
        close(releasePipe_);
    }
}

std::string ChildProcess::standardOutput() const
{
    return readWholeFile(outputs_.path() + "/stdout").value_or("");
}

std::string ChildProcess::standardError() const
{
    return readWholeFile(outputs_.path() + "/stderr").value_or("");
}

void ChildProcess::collect(bool block)
{
    if (waitStatus_) {
        return;
    }
    if (block) {
        awaitKeeper();
    }
    pollfd ready{statusPipe_, POLLIN, 0};
    while (poll(&ready, 1, 0) < 0 && errno == EINTR) {
    }
    if (ready.revents == 0) {
        return;
    }
    int status = 0;
    waitStatus_ = readAll(statusPipe_, &status, sizeof status) ? status : -1;
    // Seen: the keeper may reap it now. Its pipe closes once it has (when it ends), so that
    // afterwards, as after waitpid, the pid is no longer the program's.
    close(releasePipe_);
    releasePipe_ = -1;
    char ignored;
    ssize_t got;
    while (awaitKeeper(), (got = read(statusPipe_, &ignored, 1)) > 0 || (got < 0 && errno == EINTR)) {
    }
}

void ChildProcess::awaitKeeper() const
{
    // A daemon under test may have suspended the keeper with its program's family, and may
    // end (killed by the test) without resuming it; the keeper then never writes nor ends.
    // While its pipe is open the keeper lives, so the pid is still its own.
    pollfd keeper{statusPipe_, POLLIN, 0};
    for (int ready = 0; (ready = poll(&keeper, 1, 100)) <= 0;) {
        if (ready == 0) {
            kill(keeper_, SIGCONT);
        }
    }
}

bool ChildProcess::hasEnded()
{
    collect(false);
    return waitStatus_.has_value();
}

void ChildProcess::sendSignal(int signalNumber) const
{
    // Until its end has been collected the program is unreaped, so the pid is still its own.
    if (!waitStatus_) {
        kill(pid_, signalNumber);
    }
}

ProgramResult ChildProcess::wait()
{
    collect(true);
    ProgramResult result;
    // -1: the keeper ended without a report, so neither is known.
    const int status = *waitStatus_;
    if (status != -1 && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (status != -1 && WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.standardOutput = standardOutput();
    result.standardError = standardError();
    return result;
}

ProgramResult runProgram(const ProgramRun& run)
{
    ChildProcess child(run);
    return child.wait();
}
