#include "tests/support/ChildProcess.h"

#include "Shared/FileContents.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void failInChild(const char* what)
{
    std::perror(what);
    _exit(127);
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
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid_ > 0) {
        return;
    }
    // Close-on-exec, so the program gets only 0, 1 and 2 (dup2 clears the flag on those).
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
    // Start with the default signal state whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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

ChildProcess::~ChildProcess()
{
    if (!hasEnded()) {
        kill(pid_, SIGKILL);
        wait();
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

bool ChildProcess::hasEnded()
{
    if (!waitStatus_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            waitStatus_ = status;
        }
    }
    return waitStatus_.has_value();
}

void ChildProcess::sendSignal(int signalNumber) const
{
    if (!waitStatus_) {
        kill(pid_, signalNumber);
    }
}

ProgramResult ChildProcess::wait()
{
    while (!waitStatus_) {
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, 0);
        if (reaped == pid_) {
            waitStatus_ = status;
        } else if (reaped < 0 && errno != EINTR) {
            waitStatus_ = -1;
        }
    }
    ProgramResult result;
    if (WIFEXITED(*waitStatus_)) {
        result.exitStatus = WEXITSTATUS(*waitStatus_);
    } else if (WIFSIGNALED(*waitStatus_)) {
        result.signal = WTERMSIG(*waitStatus_);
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
