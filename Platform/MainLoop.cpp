#include "Platform/MainLoop.h"

#include "Shared/Logging.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <systemd/sd-event.h>
#include <unistd.h>

namespace platform {
namespace {

// sd_event_default gives the calling thread's own loop, so the first call must come from the
// thread that will run it. A failure is kept as well: the static is initialised once, and later
// calls get null again.
sd_event* mainLoop()
{
    static sd_event* const loop = [] {
        sd_event* created = nullptr;
        const int result = sd_event_default(&created);
        if (result < 0) {
            logMsg(LOG_ERR, std::string("failed to create the main loop (") + std::strerror(-result) + ")");
        }
        return created;
    }();
    return loop;
}

int dispatchReadable(sd_event_source*, int, uint32_t, void* userdata)
{
    (*static_cast<std::function<void()>*>(userdata))();
    // A negative result would make sd-event disable the source.
    return 0;
}

struct RepeatingTimer {
    std::function<void()> onTime;
    uint64_t intervalMicroseconds;
};

int dispatchTimer(sd_event_source* source, uint64_t, void* userdata)
{
    auto* timer = static_cast<RepeatingTimer*>(userdata);
    // Re-armed before the call, from now: a slow callback delays the next one, never piles them up.
    sd_event_source_set_time_relative(source, timer->intervalMicroseconds);
    // Timer sources fire once by default, so each round must switch the source on again.
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    timer->onTime();
    return 0;
}

// Per signal, the pipe its handler writes to; set before the handler is installed.
std::array<std::atomic<int>, NSIG> signalPipes{};

void noteSignal(int signal)
{
    // The handler can interrupt code between a failed call and its look at errno, which write may
    // change.
    const int saved = errno;
    const char mark = 1;
    (void)!write(signalPipes[signal].load(), &mark, 1); // a full pipe already holds a mark
    errno = saved;
}

} // namespace

bool watchReadable(int fd, std::function<void()> onReadable)
{
    sd_event* loop = mainLoop();
    if (!loop) {
        return false;
    }
    // The source lives as long as the loop, and so does its callback.
    auto callback = std::make_unique<std::function<void()>>(std::move(onReadable));
    const int result = sd_event_add_io(loop, nullptr, fd, EPOLLIN, dispatchReadable, callback.get());
    if (result < 0) {
        logMsg(LOG_ERR, std::string("failed to watch descriptor ") + std::to_string(fd) + " on the main loop (" +
                            std::strerror(-result) + ")");
        return false;
    }
    // From here the loop's source uses the object; on the failure path above the unique_ptr still
    // frees it.
    callback.release();
    return true;
}

bool repeatEvery(std::chrono::milliseconds interval, std::function<void()> onTime)
{
    sd_event* loop = mainLoop();
    if (!loop) {
        return false;
    }
    const auto microseconds = static_cast<uint64_t>(std::chrono::microseconds(interval).count());
    // The timer lives as long as the loop, and so does its callback.
    auto timer = std::make_unique<RepeatingTimer>(RepeatingTimer{std::move(onTime), microseconds});
    const int result =
        sd_event_add_time_relative(loop, nullptr, CLOCK_MONOTONIC, microseconds, 0, dispatchTimer, timer.get());
    if (result < 0) {
        logMsg(LOG_ERR, std::string("failed to add a timer to the main loop (") + std::strerror(-result) + ")");
        return false;
    }
    timer.release();
    return true;
}

bool onSignal(int signal, std::function<void()> handle)
{
    if (signal <= 0 || signal >= NSIG) {
        logMsg(LOG_ERR, "failed to catch signal " + std::to_string(signal) + " (no such signal)");
        return false;
    }
    int ends[2];
    // Non-blocking at both ends: the handler must not stall on a full pipe, and the draining loop
    // below must end once the pipe is empty.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        logMsg(LOG_ERR, "failed to catch signal " + std::to_string(signal) + " (" + std::strerror(errno) + ")");
        return false;
    }
    const int readEnd = ends[0];
    const bool watched = watchReadable(readEnd, [readEnd, handle = std::move(handle)] {
        char marks[64];
        // Emptied before the call, so that a signal arriving while handle runs leaves a new mark
        // and brings another call.
        while (read(readEnd, marks, sizeof marks) > 0) {
        }
        handle();
    });
    if (!watched) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // Stored before sigaction, or an early signal would be written to descriptor 0, the array's
    // initial value.
    signalPipes[signal] = ends[1];
    struct sigaction action {};
    action.sa_handler = noteSignal;
    action.sa_flags = SA_RESTART; // the other threads' calls go on as if nothing happened
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
        logMsg(LOG_ERR, "failed to catch signal " + std::to_string(signal) + " (" + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

void ignoreUntilCaught(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
        logMsg(LOG_ERR, "failed to ignore signal " + std::to_string(signal) + " (" + std::strerror(errno) + ")");
    }
}

int runMainLoop()
{
    sd_event* loop = mainLoop();
    if (!loop) {
        return -1;
    }
    const int result = sd_event_loop(loop);
    if (result < 0) {
        logMsg(LOG_ERR, std::string("main loop failed (") + std::strerror(-result) + ")");
    }
    return result;
}

} // namespace platform
