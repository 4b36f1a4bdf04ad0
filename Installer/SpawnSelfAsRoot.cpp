#include "Installer/SpawnSelfAsRoot.h"

#include "Shared/Logging.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// pkexec's statuses for a consent that was not given: refused or failed (127), dismissed (126).
constexpr int pkexecNotAuthorized = 127;
constexpr int pkexecDismissed = 126;

void logSpawnFailure(int code)
{
    logMsg(LOG_ERR, "AuthorizationExecuteWithPrivileges() failed with " + std::to_string(code));
    logMsg(LOG_ERR, "failed to spawn self as r00t");
}

// pkexec refuses to act for a caller that has already gone ("dead parents"), so the request
// is made by a small child that stays with pkexec until it ends. The starting process only
// learns whether pkexec could be started, then returns without waiting for the root copy; the
// child, which alone learns whether consent was given, reports a refusal.
void requestInChild(const char* path, int reportFd)
{
    char* const arguments[] = {const_cast<char*>(pkexecPath), const_cast<char*>(path), nullptr};
    pid_t pkexec = 0;
    const int result = posix_spawn(&pkexec, pkexecPath, nullptr, nullptr, arguments, environ);
    (void)!write(reportFd, &result, sizeof result);
    close(reportFd);
    if (result == 0) {
        int status = 0;
        pid_t waited = 0;
        while ((waited = waitpid(pkexec, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == pkexec && WIFEXITED(status) &&
            (WEXITSTATUS(status) == pkexecNotAuthorized || WEXITSTATUS(status) == pkexecDismissed)) {
            logSpawnFailure(WEXITSTATUS(status));
        }
    }
    _exit(0);
}

} // namespace

bool spawnSelfAsRoot(const char* path)
{
    if (access(pkexecPath, X_OK) != 0) {
        logMsg(LOG_ERR, "AuthorizationCreate() failed with " + std::to_string(errno));
        return false;
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        logMsg(LOG_ERR, "AuthorizationExecuteWithPrivileges() failed with " + std::to_string(errno));
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        requestInChild(path, report[1]);
    }
    const int forkError = errno;
    close(report[1]);
    int result = forkError;
    if (child > 0) {
        ssize_t got = 0;
        while ((got = read(report[0], &result, sizeof result)) < 0 && errno == EINTR) {
        }
        if (got != sizeof result) {
            result = EPIPE;
        }
    }
    close(report[0]);
    if (result != 0) {
        logMsg(LOG_ERR, "AuthorizationExecuteWithPrivileges() failed with " + std::to_string(result));
        return false;
    }
    return true;
}
