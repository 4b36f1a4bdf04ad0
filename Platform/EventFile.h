#pragma once
// The file a file event is about, held open from the moment the event is read until the
// content test has read it: the test then reads the very file that was written, whatever its
// name points to by then. Every open event file counts against a budget, so that events
// queued for long cannot use up the process's descriptors; the source reads no more events
// than the budget has room for (the kernel keeps the rest queued, or reports them lost).
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// Which file it is, whatever it is named, or renamed to: its device and inode.
struct FileOnDevice {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileOnDevice&) const = default;
};

class EventFileBudget {
public:
    explicit EventFileBudget(std::size_t limit) : limit_(limit) {}
    // Half the soft limit of open descriptors (the daemon's other files get the rest), and
    // at most 4096.
    static std::size_t defaultLimit();

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return held_.load(); }
    std::size_t available() const;

private:
    friend class EventFile;
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

class EventFile {
public:
    EventFile() = default;
    // Takes ownership of fd, counting it against budget until it is closed.
    EventFile(int fd, std::shared_ptr<EventFileBudget> budget);
    ~EventFile();
    EventFile(EventFile&& other) noexcept;
    EventFile& operator=(EventFile&& other) noexcept;
    EventFile(const EventFile&) = delete;
    EventFile& operator=(const EventFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Closes the file and gives its place in the budget back.
    void reset();
    // A second descriptor of the same file, counted against the same budget; none when the
    // descriptor cannot be duplicated.
    EventFile duplicate() const;

    // The file's size now; none when it cannot be had.
    std::optional<off_t> size() const;
    // The file's device and inode; none when they cannot be had.
    std::optional<FileOnDevice> identity() const;
    // "device 8:1, inode 1234": names the file when no path can be given for it.
    std::string identityText() const;

private:
    int fd_ = -1;
    std::shared_ptr<EventFileBudget> budget_;
};

} // namespace platform
