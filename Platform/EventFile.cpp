#include "Platform/EventFile.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace platform {

std::size_t EventFileBudget::defaultLimit()
{
    constexpr std::size_t most = 4096;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    // Half the soft limit, kept within 1 to 4096: 1024 gives 512, and 1 gives 1 rather than 0.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 1, most);
}

std::size_t EventFileBudget::available() const
{
    const std::size_t now = held_.load();
    // Construction does not check the limit, so the count can pass it; the test keeps the unsigned
    // subtraction from wrapping.
    return now >= limit_ ? 0 : limit_ - now;
}

EventFile::EventFile(int fd, std::shared_ptr<EventFileBudget> budget) : fd_(fd), budget_(std::move(budget))
{
    if (fd_ >= 0 && budget_) {
        ++budget_->held_;
    }
}

EventFile::~EventFile()
{
    reset();
}

// The source is left with -1 and no budget, so its destructor closes and counts nothing.
EventFile::EventFile(EventFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), budget_(std::move(other.budget_))
{
}

EventFile& EventFile::operator=(EventFile&& other) noexcept
{
    if (this != &other) {
        // Releases the old descriptor against its own budget before that budget is replaced.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        budget_ = std::move(other.budget_);
    }
    return *this;
}

void EventFile::reset()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        if (budget_) {
            --budget_->held_;
        }
    }
    budget_.reset();
}

EventFile EventFile::duplicate() const
{
    if (fd_ < 0) {
        return {};
    }
    const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? EventFile() : EventFile(copy, budget_);
}

std::optional<off_t> EventFile::size() const
{
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) {
        return std::nullopt;
    }
    return info.st_size;
}

std::optional<FileOnDevice> EventFile::identity() const
{
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) {
        return std::nullopt;
    }
    return FileOnDevice{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::string EventFile::identityText() const
{
    const auto file = identity();
    if (!file) {
        return "an unknown file";
    }
    const auto device = static_cast<dev_t>(file->device);
    return "device " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + ", inode " +
           std::to_string(file->inode);
}

} // namespace platform
