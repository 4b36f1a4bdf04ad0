#pragma once
// One installer at a time: an install or uninstall holds this lock from start to end, so a
// second one started meanwhile fails at once, saying so, rather than removing what the first
// one is putting in place.
#include <optional>
#include <string>

class InstallerLock {
public:
    // "/run/lock/com.brightmoor.tidewall.installer", under the root prefix.
    static std::string path();

    // The lock, or none (logged: another installer holds it, or the lock file cannot be made).
    static std::optional<InstallerLock> take();

    InstallerLock(InstallerLock&& other) noexcept;
    InstallerLock& operator=(InstallerLock&&) = delete;
    ~InstallerLock();

private:
    explicit InstallerLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
