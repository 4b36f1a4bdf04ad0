#include "Platform/OpenURL.h"

#include "Platform/UserSession.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* opener = "/usr/bin/xdg-open";
constexpr int patienceMs = 5000;
constexpr int pollStepMs = 10;

enum OpenerStatus : int { opened = 0, openerFailed = 1, openerStillRunning = 2, cannotBecomeUser = 20, cannotStart = 21 };

// The X display of the user's graphical session, when logind knows one.
std::string userDisplay(uid_t uid)
{
    char* session = nullptr;
    char* display = nullptr;
    std::string result;
    if (sd_uid_get_display(uid, &session) >= 0 && sd_session_get_display(session, &display) >= 0 && display) {
        result = display;
    }
    std::free(display);
    std::free(session);
    return result;
}

// Only what the user's own session would set: nothing of the daemon's environment passes.
std::vector<std::string> sessionEnvironment(const UserIdentity& user, std::string_view rootPrefix)
{
    const std::string runtimeDirectory = userRuntimeDirectory(rootPrefix, user.uid);
    std::vector<std::string> environment = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtimeDirectory,
        "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress(rootPrefix, user.uid),
    };
    if (const std::string display = userDisplay(user.uid); !display.empty()) {
        environment.push_back("DISPLAY=" + display);
    }
    struct stat info {};
    if (stat((runtimeDirectory + "/wayland-0").c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        environment.push_back("WAYLAND_DISPLAY=wayland-0");
    }
    return environment;
}

long long monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Runs in the forked child: becomes the user, starts the opener in a grandchild and gives
// it a few seconds. Leaving then reparents a long-running opener away from the daemon.
int openAsUser(const UserIdentity& user, char* const* argv, char* const* envp)
{
    if (!becomeUser(user)) {
        return cannotBecomeUser;
    }
    const pid_t openerPid = fork();
    if (openerPid < 0) {
        return cannotStart;
    }
    if (openerPid == 0) {
        if (chdir(user.home.c_str()) != 0 && chdir("/") != 0) {
            _exit(127);
        }
        execve(opener, argv, envp);
        _exit(127);
    }
    // Asked every few milliseconds against a deadline, so that the wait is bounded whatever
    // the kernel offers; only system calls, as everywhere in this child.
    const long long deadlineNs = monotonicNs() + patienceMs * 1000000LL;
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(openerPid, &status, WNOHANG);
        if (waited == openerPid) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            return cannotStart;
        }
        if (monotonicNs() >= deadlineNs) {
            return openerStillRunning;
        }
        const timespec step{0, pollStepMs * 1000000L};
        nanosleep(&step, nullptr);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? opened : openerFailed;
}

} // namespace

bool openURL(const std::string& url, uid_t uid, std::string_view rootPrefix)
{
    const std::optional<UserIdentity> user = lookUpUser(uid);
    if (!user) {
        return false;
    }
    // Built before the fork, so that the child only makes system calls.
    std::vector<std::string> environment = sessionEnvironment(*user, rootPrefix);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = opener;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};

    const int code = runInChild("the opener process", [&] { return openAsUser(*user, argv, envp.data()); })
                         .value_or(cannotStart);
    if (code == opened || code == openerStillRunning) {
        return true;
    }
    const char* cause = code == openerFailed        ? "xdg-open reported a failure"
                        : code == cannotBecomeUser ? "could not drop to the user"
                                                   : "could not start xdg-open";
    logMsg(LOG_ERR, "failed to open " + url + " as " + user->name + " (" + cause + ")");
    return false;
}

} // namespace platform
