#include "tests/support/NotificationServer.h"

#include <cstdlib>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* serverInterface = "org.freedesktop.Notifications";

// What the bus daemon knows of the caller's connection: "GetConnectionUnixUser" or
// "GetConnectionUnixProcessID".
std::optional<uint32_t> askAboutCaller(sd_bus* bus, sd_bus_message* call, const char* question)
{
    // The sender is the caller's unique bus name; without one there is nobody to ask about.
    const char* sender = sd_bus_message_get_sender(call);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    uint32_t value = 0;
    const bool known = sender &&
                       sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          question, &error, &reply, "s", sender) >= 0 &&
                       sd_bus_message_read(reply, "u", &value) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return known ? std::optional<uint32_t>(value) : std::nullopt;
}

// Walks the hints dictionary and keeps the two known hints when they have the expected type;
// others are skipped. Returns a negative value on failure.
int readHints(sd_bus_message* m, NotificationServer::Notification& notification)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // Entering gives 0 at the end of the array, which ends the loop, and a negative value on an
    // error, which the last line hands on.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        // A variant is entered with the signature of what it holds, so that is peeked at first:
        // "y" for a byte.
        if ((r = sd_bus_message_read(m, "s", &key)) < 0 || (r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
            return r;
        }
        const std::string name = key;
        const std::string signature = contents;
        if (name == "urgency" && signature == "y") {
            uint8_t urgency = 0;
            r = sd_bus_message_read(m, "y", &urgency);
            notification.urgency = urgency;
        } else if (name == "resident" && signature == "b") {
            // sd-bus stores a boolean as an int, so reading into a bool would write past it.
            int resident = 0;
            r = sd_bus_message_read(m, "b", &resident);
            notification.resident = resident != 0;
        } else {
            r = sd_bus_message_skip(m, contents);
        }
        // The first exit leaves the variant, the second the dictionary entry; the next entry can
        // be entered only after both.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

} // namespace

NotificationServer::Responder NotificationServer::inTurn(std::vector<Response> responses)
{
    // The queue is shared because a std::function may be copied: all copies then draw on the same
    // remaining responses.
    auto remaining = std::make_shared<std::deque<Response>>(responses.begin(), responses.end());
    return [remaining](const Notification&) {
        if (remaining->empty()) {
            return Response::leaveOpen();
        }
        Response next = remaining->front();
        remaining->pop_front();
        return next;
    };
}

NotificationServer::NotificationServer(const std::string& busAddress, Responder responder,
                                       std::vector<std::string> capabilities, CloseListener onCloseCall)
    : responder_(std::move(responder)), capabilities_(std::move(capabilities)), onCloseCall_(std::move(onCloseCall))
{
    sd_bus* bus = nullptr;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || sd_bus_new(&bus) < 0) {
        return;
    }
    if (sd_bus_set_address(bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, serverPath, serverInterface, vtable(), this) < 0 ||
        sd_bus_request_name(bus, serverName, SD_BUS_NAME_QUEUE) < 0) {
        sd_bus_flush_close_unref(bus);
        return;
    }
    bus_ = bus;
    thread_ = std::thread([this] { run(); });
}

NotificationServer::~NotificationServer()
{
    // The thread must end before the bus and the eventfd it uses are released. The flag is set
    // before the write, so the loop finds it once woken.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

std::vector<NotificationServer::Notification> NotificationServer::notifications() const
{
    std::lock_guard lock(mutex_);
    return notifications_;
}

bool NotificationServer::waitForNotifications(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // The condition is also checked before sleeping, so notifications that came earlier count.
    return arrived_.wait_for(lock, limit, [&] { return notifications_.size() >= count; });
}

void NotificationServer::invokeAction(uint32_t id, const std::string& key)
{
    // Captured by value, since the work runs later on the server's thread, when the caller's
    // arguments may be gone.
    post([this, id, key] { respond(id, Response::invoke(key)); });
}

void NotificationServer::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // The eventfd holds its count until it is read, so a wake-up sent while the loop is busy makes
    // the next poll return at once.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

// Uses the bus directly, so it must run on the server's thread; invokeAction() gets here through
// post().
void NotificationServer::respond(uint32_t id, const Response& response)
{
    switch (response.kind) {
    case Response::Kind::invokeAction:
        sd_bus_emit_signal(bus_, serverPath, serverInterface, "ActionInvoked", "us", id, response.actionKey.c_str());
        break;
    case Response::Kind::close:
        sd_bus_emit_signal(bus_, serverPath, serverInterface, "NotificationClosed", "uu", id, response.reason);
        break;
    case Response::Kind::leaveOpen:
        break;
    }
}

void NotificationServer::run()
{
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Taking the whole queue at once lets the items run without the mutex, so they may
            // post more work themselves.
            work.swap(posted_);
        }
        for (auto& item : work) {
            item();
        }
        int r;
        // One call handles at most one message. Repeat until nothing is left, because poll does
        // not report messages the library has already read into its own buffer.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            return;
        }
        // The library gives an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX for no
        // deadline.
        uint64_t timeoutUsec = UINT64_MAX;
        sd_bus_get_timeout(bus_, &timeoutUsec);
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {wakeFd_, POLLIN, 0}};
        int timeoutMs = -1;
        if (timeoutUsec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
            // Rounded up so that poll does not wake just short of the deadline: 1500 microseconds
            // left give (1500 + 999) / 1000 = 2 milliseconds. A deadline already passed gives 0.
            timeoutMs = timeoutUsec > nowUsec ? static_cast<int>((timeoutUsec - nowUsec + 999) / 1000) : 0;
        }
        poll(fds, 2, timeoutMs);
        // One read sets the counter back to zero however many wake-ups came, so poll can sleep
        // again.
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] const ssize_t drained = read(wakeFd_, &count, sizeof count);
        }
    }
}

int NotificationServer::onGetCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<NotificationServer*>(userdata);
    sd_bus_message* reply = nullptr;
    // The first error stays in r and the later steps are skipped, but the reply is still released
    // at the end.
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "s");
    }
    for (const auto& capability : self->capabilities_) {
        if (r >= 0) {
            r = sd_bus_message_append(reply, "s", capability.c_str());
        }
    }
    if (r >= 0 && (r = sd_bus_message_close_container(reply)) >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int NotificationServer::onNotify(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<NotificationServer*>(userdata);
    Notification notification;
    const char* appName = nullptr;
    const char* appIcon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    char** actions = nullptr;
    int r = sd_bus_message_read(m, "susss", &appName, &notification.replacesId, &appIcon, &summary, &body);
    if (r >= 0) {
        notification.appName = appName;
        notification.appIcon = appIcon;
        notification.summary = summary;
        notification.body = body;
        r = sd_bus_message_read_strv(m, &actions);
    }
    // The array and its strings belong to the caller of read_strv, so each is freed once copied.
    // The pointer may still be null here, which the loop and free both accept.
    for (char** action = actions; action && *action; ++action) {
        notification.actions.emplace_back(*action);
        free(*action);
    }
    free(actions);
    // A call that cannot be parsed leaves before anything is recorded, and the negative result
    // makes sd-bus answer it with an error.
    if (r < 0 || (r = readHints(m, notification)) < 0 || (r = sd_bus_message_read(m, "i", &notification.expireTimeout)) < 0) {
        return r;
    }
    // Asked before the reply goes out, while a caller waiting for it is still connected.
    notification.callerUid = askAboutCaller(self->bus_, m, "GetConnectionUnixUser").value_or(static_cast<uid_t>(-1));
    notification.callerPid = static_cast<pid_t>(askAboutCaller(self->bus_, m, "GetConnectionUnixProcessID").value_or(0));
    // A call that replaces an earlier notification gets a new id too. Ids start at 1, as the
    // protocol rules out 0.
    notification.id = ++self->lastId_;
    {
        std::lock_guard lock(self->mutex_);
        self->notifications_.push_back(notification);
    }
    self->arrived_.notify_all();
    // The reply goes first, so the caller has the id before a signal names it. The responder runs
    // without the mutex and may call notifications().
    r = sd_bus_reply_method_return(m, "u", notification.id);
    if (r >= 0 && self->responder_) {
        self->respond(notification.id, self->responder_(notification));
    }
    return r;
}

int NotificationServer::onCloseNotification(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<NotificationServer*>(userdata);
    uint32_t id = 0;
    const int r = sd_bus_message_read(m, "u", &id);
    if (r < 0) {
        return r;
    }
    if (self->onCloseCall_) {
        self->onCloseCall_(id);
    }
    self->respond(id, Response::close(3)); // closed by a call
    return sd_bus_reply_method_return(m, "");
}

int NotificationServer::onGetServerInformation(sd_bus_message* m, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(m, "ssss", "tidewall-test-notifications", "Tidewall tests", "1", "1.2");
}

const sd_bus_vtable* NotificationServer::vtable()
{
    // Static, because sd-bus goes on using the table while the object is registered. The
    // signatures must match what the handlers read: for Notify "susss", then "as" for the actions,
    // "a{sv}" for the hints and "i" for the timeout.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetCapabilities", "", "as", NotificationServer::onGetCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", NotificationServer::onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", NotificationServer::onCloseNotification, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", NotificationServer::onGetServerInformation,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
        SD_BUS_SIGNAL("ActionInvoked", "us", 0),
        SD_BUS_VTABLE_END,
    };
    return table;
}
