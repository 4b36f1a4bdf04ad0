#include "Shared/AtomicFile.h"

#include "Shared/FileContents.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode)
{
    const std::string directory = directoryOf(path);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    std::string temporary = directory + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The data is flushed before the rename, or a crash could leave the new name on incomplete
    // contents. errno is saved at once, because close and unlink may change it.
    bool replaced = writeAll(fd, contents) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && replaced) {
        replaced = false;
        failure = errno;
    }
    if (replaced && rename(temporary.c_str(), path.c_str()) != 0) {
        replaced = false;
        failure = errno;
    }
    if (!replaced) {
        unlink(temporary.c_str());
        errno = failure;
        return false;
    }
    // The rename itself is durable only once the directory is on disk.
    const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    return true;
}

std::optional<std::string> moveAsideAt(int folder, const std::string& name, const std::string& newName)
{
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string target = newName;
        if (attempt > 1) {
            target += '-';
            target += std::to_string(attempt);
        }
        if (renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<std::string> moveAside(const std::string& path, const std::string& suffix)
{
    return moveAsideAt(AT_FDCWD, path, path + suffix);
}

std::string utcTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    return when;
}

std::optional<std::string> moveAsideAsDamaged(const std::string& path)
{
    return moveAside(path, ".corrupt-" + utcTimeStamp());
}
