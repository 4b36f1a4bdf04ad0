/*
 * Wraps the system calls for running a tool, reading the platform version, setting owners and
 * modes, making folders and copying files. Tools run through spawnTool and waitForChild, with
 * execTaskAndWait turning the wait status into one number. makeRootOnlyFolders walks down a path
 * by open descriptors, where openFolderBelow opens or makes each level and repairFolder settles
 * its owner and mode before the next level is entered. Some helpers log a failure themselves,
 * while others hand back a text or an error code for the caller to report.
 */
#include "Shared/SystemHelpers.h"

#include "Shared/FileContents.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <utility>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawnTool passes it on so the tool inherits our
// environment.
extern char** environ;

namespace {

// Starts the tool directly, with default signal handling and an empty signal mask so the
// caller's own handlers and blocked signals do not leak into it, and with no descriptor of
// ours beyond the standard three. Returns the child's pid, or -1.
pid_t spawnTool(const std::string& path, const std::vector<std::string>& arguments)
{
    // Holds pointers into path and arguments, which must outlive the spawn. The two extra places
    // are for the program path, which comes first as argv[0], and the closing null.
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
    // Signals the caller ignores would stay ignored in the new program, so each is set back to its
    // default.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn would disregard the signal sets stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    // posix_spawn returns the error number itself, so the result is tested rather than errno.
    const int error = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

// The child's wait status, or -1 when it cannot be collected.
int waitForChild(pid_t child)
{
    int status = 0;
    // A signal caught by this process can interrupt the wait; only other errors give up, such as
    // ECHILD when the child was already collected.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

bool changeOwner(const std::string& path, gid_t groupID, uid_t ownerID, bool followLink)
{
    // With AT_SYMLINK_NOFOLLOW a link's own owner changes and its target stays untouched.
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
    // The fourth conversion catches trailing text: "10.14.6" matches exactly 3 items, "10.14.6b"
    // matches 4 and "10.14" only 2, so the last two give none.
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

// Accepts 10.8 and later within major version 10: 10.15.7 passes, while 10.7 and 11.0 are logged
// and refused. An unreadable version is refused without a log line.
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

// Blocks until the tool ends. An exit code comes back as it is, death by a signal gives the
// signal's number (9 for SIGKILL), and -1 means the tool was not found, not started or not
// collected.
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

// Changes path itself first, following a link, then with recursive set each entry below it, where
// links are not followed. It stops at the first failure, and entries already changed keep their
// new owner.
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
    // The error-code forms of the iterator report through error instead of throwing. A folder that
    // cannot be listed ends the loop, and the check after it turns that into a failure.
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
        // Written in octal so the log shows the familiar form, 755 for mode 0755.
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        logMsg(LOG_ERR, std::string("failed to set permmisions (") + octal + ") for " + path);
        return false;
    }
    return true;
}

namespace {

// One open descriptor, closed when its owner goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    // The source is left with -1, so only one object closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        // Swapping leaves the old descriptor with other, whose destructor closes it. Assigning
        // from a temporary therefore closes the old one at the end of that statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so it has to be called before anything else can change it.
std::string failureOf(const std::string& call, const std::string& path)
{
    return call + " " + path + ": " + std::strerror(errno);
}

// The folder name below parent, opened without following a link; made first when missing.
std::optional<std::string> openFolderBelow(int parent, const std::string& name, const std::string& path, Descriptor& folder)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // folder arrives empty, so the temporary has nothing to close and the errno of openat is still
    // intact for the test below.
    folder = Descriptor(openat(parent, name.c_str(), flags));
    if (folder.get() < 0 && errno == ENOENT) {
        // Owner-only until it is root's with its final mode.
        if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            return failureOf("mkdir", path);
        }
        // Reached also on EEXIST, when something else made the name in between; it is opened under
        // the same flags, so a link or a plain file is still refused.
        folder = Descriptor(openat(parent, name.c_str(), flags));
    }
    if (folder.get() < 0) {
        struct stat info {};
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link can show up as ELOOP or, because of O_DIRECTORY, as ENOTDIR. The entry itself
            // is looked at to name the right cause.
            const bool link = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            return path + (link ? " is a symbolic link" : " is not a folder");
        }
        return failureOf("open", path);
    }
    return std::nullopt;
}

// Works on the open descriptor, so the folder examined is the one changed. A new folder becomes
// root's with mode 0755; an existing one is touched only where its owner is not root or its group
// or others may write, and each such change is logged.
std::optional<std::string> repairFolder(int folder, const std::string& path, bool created)
{
    struct stat info {};
    if (fstat(folder, &info) != 0) {
        return failureOf("stat", path);
    }
    if (created || info.st_uid != 0) {
        // Ownership comes before the mode, so a new folder is opened up to 0755 only once it
        // belongs to root.
        if (fchown(folder, 0, 0) != 0) {
            return failureOf("chown", path);
        }
        if (!created) {
            logMsg(LOG_ERR, "gave " + path + " to root (it was owned by uid " + std::to_string(info.st_uid) + ")");
        }
    }
    const mode_t permissions = info.st_mode & 07777;
    // Only the write bits of group and others go: 0775 becomes 0755, 01777 becomes 01755, and 0750
    // stays as it is.
    const mode_t wanted = created ? 0755 : permissions & ~(S_IWGRP | S_IWOTH);
    if (created || wanted != permissions) {
        if (fchmod(folder, wanted) != 0) {
            return failureOf("chmod", path);
        }
        if (!created) {
            char modes[32];
            std::snprintf(modes, sizeof modes, "%o to %o", static_cast<unsigned>(permissions), static_cast<unsigned>(wanted));
            logMsg(LOG_ERR, "made " + path + " writable by root only (mode " + modes + ")");
        }
    }
    return std::nullopt;
}

} // namespace

// Takes relative one name at a time: an empty base with "etc/systemd/system" handles /etc,
// /etc/systemd and /etc/systemd/system in turn. The base must exist and is itself left unchanged.
// Returns none on success or the cause of the first failure, with the levels already handled left
// as they are.
std::optional<std::string> makeRootOnlyFolders(const std::string& base, std::string_view relative)
{
    const std::string start = base.empty() ? "/" : base;
    Descriptor parent(open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        return failureOf("open", start);
    }
    // Starts from base, not start, so an empty base gives "/etc" and not "//etc" in messages.
    std::string path = base;
    std::size_t position = 0;
    while (position < relative.size()) {
        std::size_t slash = relative.find('/', position);
        if (slash == std::string_view::npos) {
            slash = relative.size();
        }
        const std::string name(relative.substr(position, slash - position));
        position = slash + 1;
        // Doubled, leading or trailing slashes give empty names, which are skipped.
        if (name.empty() || name == ".") {
            continue;
        }
        path += "/" + name;
        struct stat before {};
        // Has to be asked before openFolderBelow, which makes a missing folder; afterwards new and
        // old could not be told apart.
        const bool existed = fstatat(parent.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
        Descriptor folder;
        if (auto failure = openFolderBelow(parent.get(), name, path, folder)) {
            return failure;
        }
        if (auto failure = repairFolder(folder.get(), path, !existed)) {
            return failure;
        }
        // The next name is looked up below this very folder, even if its path is renamed
        // meanwhile. The former parent moves into folder and is closed as the round ends.
        parent = std::move(folder);
    }
    return std::nullopt;
}

// Copies the contents into a file that must not exist yet: O_EXCL fails with EEXIST when anything,
// a dangling link included, has that name, and what was there is left alone. A failure after the
// file was made removes it again.
bool copyToNewFile(const std::string& source, const std::string& destination, mode_t mode, std::error_code& error)
{
    const Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // Owner-only until the contents are in, then exactly the mode asked for.
    const Descriptor out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (got > 0 && !writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))))) {
            // The cause is stored before unlink, which could overwrite errno.
            error.assign(errno, std::generic_category());
            unlink(destination.c_str());
            return false;
        }
        if (got == 0) {
            break;
        }
    }
    // fchmod is not subject to the umask, unlike the mode given to open, so the file gets exactly
    // the mode asked for.
    if (fchmod(out.get(), mode) != 0) {
        error.assign(errno, std::generic_category());
        unlink(destination.c_str());
        return false;
    }
    error.clear();
    return true;
}
