#include "Shared/SystemHelpers.h"

#include "Shared/Logging.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Starts the tool directly, with default signal handling and an empty signal mask so the
// caller's own handlers and blocked signals do not leak into it, and with no descriptor of
// ours beyond the standard three. Returns the child's pid, or -1.
pid_t spawnTool(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    const int error = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

// The child's wait status, or -1 when it cannot be collected.
int waitForChild(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

bool changeOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool followLink)
{
    const int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
    return fchownat(AT_FDCWD, path.c_str(), ownerID, groupID, flags) == 0;
}

void reportOwnershipFailure(OwnershipFailure report, const std::string& path, gid_t groupID, uid_t ownerID)
{
    if (report == OwnershipFailure::logged) {
        logMsg(LOG_ERR, "failed to set ownership for " + path + " ({NSFileGroupOwnerAccountID = " +
                            std::to_string(groupID) + "; NSFileOwnerAccountID = " + std::to_string(ownerID) + ";})");
    }
}

} // namespace

std::optional<OSVersion> getOSVersion()
{
    const char* override = std::getenv("TIDEWALL_PLATFORM_VERSION");
    if (!override) {
        // The level whose process source (the audit-style live stream) and file-monitor
        // behaviour this Linux build implements.
        return OSVersion{10, 15, 7};
    }
    int major = 0;
    int minor = 0;
    int bugfix = 0;
    char trailing = 0;
    if (std::sscanf(override, "%d.%d.%d%c", &major, &minor, &bugfix, &trailing) != 3) {
        return std::nullopt;
    }
    return OSVersion{major, minor, bugfix};
}

std::string osVersionText()
{
    const auto version = getOSVersion();
    if (!version) {
        return "Version unknown";
    }
    return "Version " + std::to_string(version->majorVersion) + "." + std::to_string(version->minorVersion) + "." +
           std::to_string(version->bugfixVersion);
}

bool isSupportedOS()
{
    const auto version = getOSVersion();
    if (!version) {
        return false;
    }
    if (version->majorVersion != 10) {
        logMsg(LOG_ERR, "OS major version " + std::to_string(version->majorVersion) + " not supported");
        return false;
    }
    if (version->minorVersion > 7) {
        return true;
    }
    logMsg(LOG_ERR, "OS minor version " + std::to_string(version->minorVersion) + " not supported");
    return false;
}

int64_t execTaskAndWait(const std::string& path, const std::vector<std::string>& arguments)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        logMsg(LOG_ERR, "cannot exec NSTask since " + path + " was not found");
        return -1;
    }
    const pid_t child = spawnTool(path, arguments);
    if (child < 0) {
        logMsg(LOG_ERR, "failed to launch " + path);
        return -1;
    }
    const int status = waitForChild(child);
    if (status < 0) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

bool setFileOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool recursive, OwnershipFailure report)
{
    if (!changeOwner(path, groupID, ownerID, true)) {
        reportOwnershipFailure(report, path, groupID, ownerID);
        return false;
    }
    if (!recursive) {
        return true;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        return true; // a plain file has nothing below it
    }
    std::filesystem::recursive_directory_iterator entries(path, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && entries != end; entries.increment(error)) {
        const std::string itemPath = entries->path().string();
        if (!changeOwner(itemPath, groupID, ownerID, false)) {
            reportOwnershipFailure(report, itemPath, groupID, ownerID);
            return false;
        }
    }
    if (error) {
        reportOwnershipFailure(report, path, groupID, ownerID);
        return false;
    }
    return true;
}

bool setFilePermissions(const std::string& path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        logMsg(LOG_ERR, std::string("failed to set permmisions (") + octal + ") for " + path);
        return false;
    }
    return true;
}
