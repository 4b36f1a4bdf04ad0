#include "Platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int sendSignal(const ProcessIdentity& process, int signal)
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
    if (getProcessStartTime(process.pid) != process.startTime || poll(&ended, 1, 0) > 0) {
        error = ESRCH;
    } else if (syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
        error = errno;
    }
    close(pidfd);
    return error;
}

} // namespace platform
