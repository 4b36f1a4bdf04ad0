#include "Platform/FileOrigin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

std::optional<std::int64_t> fileBirthTime(int fd)
{
    struct statx info {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
}

std::optional<std::int64_t> processStartedAt(unsigned long long startTicks)
{
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    timespec wall {}, sinceBoot {};
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
        return std::nullopt;
    }
    // The start time counts from boot on the boot-time clock, sleep included.
    const std::int64_t bootedAt = nanoseconds(wall) - nanoseconds(sinceBoot);
    return bootedAt + static_cast<std::int64_t>(startTicks) * (1'000'000'000 / ticksPerSecond);
}

std::optional<FileOnDevice> regularFileAt(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileOnDevice{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace platform
