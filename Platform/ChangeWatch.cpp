/*
 * Watches folders through inotify on a thread of its own and answers a burst of changes with one
 * call to changed_. start sets up the descriptors and watches, and the constructor starts run,
 * which polls for events and for the stop signal. The call comes once settle_ has passed without a
 * relevant change, or ten times settle_ after the first one, so steady activity cannot put it off
 * for good. The destructor signals the eventfd and joins the thread.
 */
#include "Platform/ChangeWatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<ChangeWatch> ChangeWatch::start(const std::vector<Folder>& folders, Changed changed,
                                                std::chrono::milliseconds settle, std::string* failure)
{
    auto fail = [&](const std::string& what) -> std::unique_ptr<ChangeWatch> {
        if (failure) {
            *failure = what + " (" + std::strerror(errno) + ")";
        }
        return nullptr;
    };
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        return fail("inotify_init1");
    }
    std::vector<std::pair<int, Folder>> watches;
    for (const Folder& folder : folders) {
        // A file replaced by rename arrives as a move into the folder.
        const int watch = inotify_add_watch(inotifyFd, folder.path.c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                                IN_ONLYDIR);
        if (watch < 0) {
            // The message is built before close, which could overwrite errno. Closing the inotify
            // descriptor also drops the watches added so far.
            auto result = fail(folder.path);
            close(inotifyFd);
            return result;
        }
        watches.emplace_back(watch, folder);
    }
    const int stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd < 0) {
        auto result = fail("eventfd");
        close(inotifyFd);
        return result;
    }
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(inotifyFd, stopFd, std::move(watches), std::move(changed), settle));
}

ChangeWatch::ChangeWatch(int inotifyFd, int stopFd, std::vector<std::pair<int, Folder>> watches, Changed changed,
                         std::chrono::milliseconds settle)
    : inotifyFd_(inotifyFd), stopFd_(stopFd), watches_(std::move(watches)), changed_(std::move(changed)), settle_(settle)
{
    thread_ = std::thread([this] { run(); });
}

// Waits for a running changed_ to finish and drops a burst not yet answered. Must not run on the
// watching thread, which cannot join itself. The descriptors are closed only after the join, as
// run still polls them until then.
ChangeWatch::~ChangeWatch()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
    thread_.join();
    close(stopFd_);
    close(inotifyFd_);
}

// An empty name list lets every name in the folder count; otherwise the name must match exactly.
bool ChangeWatch::matters(int watch, const char* name) const
{
    const auto folder = std::find_if(watches_.begin(), watches_.end(), [&](const auto& item) { return item.first == watch; });
    if (folder == watches_.end()) {
        return false;
    }
    const auto& names = folder->second.names;
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

void ChangeWatch::run()
{
    using Clock = std::chrono::steady_clock;
    bool changing = false; // a burst of changes has begun and not been answered yet
    Clock::time_point firstChange{};
    Clock::time_point lastChange{};
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        int timeout = -1;
        if (changing) {
            // With settle_ at 200 ms and a change every 100 ms, the quiet time never comes, and
            // the second limit answers 2 s after the first change.
            const auto due = std::min(lastChange + settle_, firstChange + 10 * settle_);
            // The cast cuts off fractions, so 1 is added to avoid waking just before the due time:
            // 4.6 ms left gives 5. The floor of 0 matters because poll takes a negative timeout as
            // no limit.
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1));
        }
        // Built anew each round with zero revents, so an interrupted poll leaves both tests below
        // false.
        pollfd fds[] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            ssize_t got;
            // The descriptor does not block, so this drains the queue and stops when nothing is
            // left.
            while ((got = read(inotifyFd_, buffer, sizeof buffer)) > 0) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    // A lost event may have been one that matters.
                    if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && matters(event->wd, event->name))) {
                        lastChange = Clock::now();
                        if (!changing) {
                            changing = true;
                            firstChange = lastChange;
                        }
                    }
                    // Records vary in length: len covers the name with its padding and is 0 when
                    // there is none.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
        if (changing) {
            const auto now = Clock::now();
            if (now >= lastChange + settle_ || now >= firstChange + 10 * settle_) {
                // Cleared before the call, which runs on this thread; changes made meanwhile wait
                // in the inotify queue and begin a new burst.
                changing = false;
                changed_();
            }
        }
    }
}

} // namespace platform
