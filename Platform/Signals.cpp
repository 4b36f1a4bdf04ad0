#include "Platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The mount namespace a process is in, as its device and inode; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> mountNamespaceOf(const std::string& process)
{
    struct stat info {};
    if (stat(("/proc/" + process + "/ns/mnt").c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

int signalIf(const ProcessIdentity& process, int signal, bool (*mayReach)(std::int32_t pid))
{
    if (process.pid <= 1 || process.pid == getpid()) {
        return EPERM;
    }
    if (!process.startTime) {
        return ESRCH;
    }
    // The descriptor pins the process that holds the pid now; checked against the start time
    // after it is taken, the signal cannot reach a process that took the pid since.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd < 0) {
        return errno;
    }
    int error = 0;
    // An ended process not yet reaped takes any signal and does nothing with it: a stop sent
    // to it would be taken for a suspension of a process that wrote its last file already.
    pollfd ended{pidfd, POLLIN, 0};
    if (getProcessStartTime(process.pid) != process.startTime || poll(&ended, 1, 0) > 0 ||
        (mayReach && !mayReach(process.pid))) {
        error = ESRCH;
    } else if (syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
        error = errno;
    }
    close(pidfd);
    return error;
}

} // namespace

int sendSignal(const ProcessIdentity& process, int signal)
{
    return signalIf(process, signal, nullptr);
}

int sendSignalWithinOwnMounts(const ProcessIdentity& process, int signal)
{
    return signalIf(process, signal, [](std::int32_t pid) {
        const auto own = mountNamespaceOf("self");
        return own && mountNamespaceOf(std::to_string(pid)) == own;
    });
}

} // namespace platform
