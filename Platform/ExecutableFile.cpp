#include "Platform/ExecutableFile.h"

#include "Platform/ProcessQueries.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

void setFailure(std::string* failure, std::string text)
{
    if (failure) {
        *failure = std::move(text);
    }
}

std::string descriptorLink(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The name the kernel gives the open file here, read from the descriptor itself so that it is
// always the name of that inode. A file with no name left carries the kernel's " (deleted)"
// mark, which is dropped: a file really named so still has a link.
std::string nameOf(int fd, const struct stat& info)
{
    constexpr std::string_view deletedMark = " (deleted)";
    std::string name = getDescriptorPath(fd).value_or(std::string());
    if (info.st_nlink == 0 && name.ends_with(deletedMark)) {
        name.resize(name.size() - deletedMark.size());
    }
    return name;
}

} // namespace

std::size_t FileIdentityHash::operator()(const FileIdentity& identity) const
{
    std::size_t seed = 0;
    for (const std::uint64_t part : {identity.device, identity.inode, static_cast<std::uint64_t>(identity.size),
                                     static_cast<std::uint64_t>(identity.modifiedNs),
                                     static_cast<std::uint64_t>(identity.changedNs)}) {
        seed ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

ExecutableFile::ExecutableFile(int fd, FileIdentity identity, std::string path)
    : fd_(fd), identity_(identity), path_(std::move(path))
{
}

ExecutableFile::ExecutableFile(ExecutableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_), path_(std::move(other.path_))
{
}

ExecutableFile& ExecutableFile::operator=(ExecutableFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
        path_ = std::move(other.path_);
    }
    return *this;
}

ExecutableFile::~ExecutableFile()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<ExecutableFile> ExecutableFile::open(const std::string& link, std::string* failure)
{
    // A path-only descriptor pins the inode without opening it: a FIFO cannot hold us up and a
    // device's driver is never asked. Only a regular file is then opened for reading, through
    // that descriptor, so it is the very inode just checked.
    const int pinned = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (pinned < 0) {
        setFailure(failure, std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    const bool regular = fstat(pinned, &info) == 0 && S_ISREG(info.st_mode);
    const int fd = regular ? ::open(descriptorLink(pinned).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    const int openError = errno;
    close(pinned);
    if (!regular) {
        setFailure(failure, "not a regular file");
        return std::nullopt;
    }
    if (fd < 0) {
        setFailure(failure, std::strerror(openError));
        return std::nullopt;
    }
    return adoptRegular(fd, failure);
}

std::optional<ExecutableFile> ExecutableFile::adoptRegular(int fd, std::string* failure)
{
    struct stat info {};
    const bool described = fstat(fd, &info) == 0;
    if (!described || !S_ISREG(info.st_mode)) {
        setFailure(failure, described ? "not a regular file" : std::strerror(errno));
        close(fd);
        return std::nullopt;
    }
    return ExecutableFile(fd, identityOf(info), nameOf(fd, info));
}

std::optional<ExecutableFile> ExecutableFile::namedByProcess(std::int32_t pid, const std::string& name,
                                                            std::string* failure)
{
    if (pid <= 0 || name.empty()) {
        setFailure(failure, pid <= 0 ? "no such process" : "no file name");
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(pid) + (name.front() == '/' ? "/root" : "/cwd/");
    return open(base + name, failure);
}

std::optional<ExecutableFile> ExecutableFile::ofProcess(std::int32_t pid, std::string* failure)
{
    if (pid <= 0) {
        setFailure(failure, "no such process");
        return std::nullopt;
    }
    // The kernel runs, and names as a process's executable, only regular files: opened at once,
    // with no path-only descriptor first, and checked all the same.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setFailure(failure, std::strerror(errno));
        return std::nullopt;
    }
    return adoptRegular(fd, failure);
}

std::optional<ExecutableFile> ExecutableFile::atPath(const std::string& path, std::string* failure)
{
    return open(path, failure);
}

std::optional<FileIdentity> identityOfExecutable(std::int32_t pid)
{
    struct stat info {};
    if (pid <= 0 || stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &info) != 0) {
        return std::nullopt;
    }
    return identityOf(info);
}

std::optional<FileIdentity> identityAtPath(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return identityOf(info);
}

} // namespace platform
