#include "Installer/InstallerLock.h"

#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

std::string InstallerLock::path()
{
    return layout::rooted("/run/lock/com.brightmoor.tidewall.installer");
}

std::optional<InstallerLock> InstallerLock::take()
{
    const std::string file = path();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    // Root's own file; a link planted there is not followed.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logMsg(LOG_ERR, "failed to open the installer's lock " + file + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        close(fd);
        if (cause == EWOULDBLOCK) {
            logMsg(LOG_ERR, "failed to start: another installer is already installing or uninstalling; try again "
                            "once it has finished");
        } else {
            logMsg(LOG_ERR, "failed to take the installer's lock " + file + " (" + std::strerror(cause) + ")");
        }
        return std::nullopt;
    }
    return InstallerLock(fd);
}

InstallerLock::InstallerLock(InstallerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallerLock::~InstallerLock()
{
    if (fd_ >= 0) {
        close(fd_); // releases the lock
    }
}
