#include "Platform/MainLoop.h"

#include "Shared/Logging.h"

#include <cstring>
#include <memory>
#include <systemd/sd-event.h>

namespace platform {
namespace {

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
    return 0;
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
    callback.release();
    return true;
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
