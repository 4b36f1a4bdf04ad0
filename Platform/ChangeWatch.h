#pragma once
// Follows changes to the entries of a few folders (inotify) on a thread of its own and, once
// they have settled, calls back once for the lot: one run of a package manager rewrites many
// files, and one rebuild after it is enough.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class ChangeWatch {
public:
    struct Folder {
        std::string path;
        std::vector<std::string> names; // the entries that matter; empty: every entry
    };
    using Changed = std::function<void()>;

    // Calls changed on the watch's thread once no change has come for settle (and at the
    // latest ten settle periods after the first change of a burst that does not end). None,
    // with the cause in failure, when a folder cannot be watched.
    static std::unique_ptr<ChangeWatch> start(const std::vector<Folder>& folders, Changed changed,
                                              std::chrono::milliseconds settle, std::string* failure = nullptr);
    // Stops the thread and waits for it (and for a callback in progress).
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

private:
    ChangeWatch(int inotifyFd, int stopFd, std::vector<std::pair<int, Folder>> watches, Changed changed,
                std::chrono::milliseconds settle);
    void run();
    bool matters(int watch, const char* name) const;

    const int inotifyFd_;
    const int stopFd_;
    const std::vector<std::pair<int, Folder>> watches_;
    const Changed changed_;
    const std::chrono::milliseconds settle_;
    std::thread thread_;
};

} // namespace platform
