#pragma once
// A small desktop-notification server for tests and demonstrations. It owns
// org.freedesktop.Notifications on a session bus, records every Notify call together with
// the caller's uid as the bus daemon reports it, and answers each notification as its
// responder decides: invoke an action, close it, or leave it open for a later answer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>


class NotificationServer {
public:
    struct Notification {
        uint32_t id = 0;
        uid_t callerUid = static_cast<uid_t>(-1);
        pid_t callerPid = 0; // 0 when the bus daemon does not say
        std::string appName;
        uint32_t replacesId = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions; // key, title, key, title, ...
        std::optional<uint8_t> urgency;
        std::optional<bool> resident;
        int32_t expireTimeout = -1;
    };

    struct Response {
        enum class Kind { invokeAction, close, leaveOpen };
        Kind kind = Kind::leaveOpen;
        std::string actionKey;
        uint32_t reason = 0;

        static Response invoke(std::string key) { return {Kind::invokeAction, std::move(key), 0}; }
        static Response close(uint32_t reason) { return {Kind::close, {}, reason}; }
        static Response leaveOpen() { return {}; }
    };

    // Called on the server's thread for each Notify, after it is recorded.
    using Responder = std::function<Response(const Notification&)>;

    // The given responses one per notification, in order; notifications after them stay open.
    static Responder inTurn(std::vector<Response> responses);

    // What the server says it can show unless told otherwise: actions, and bodies with markup.
    inline static const std::vector<std::string> defaultCapabilities{"actions", "body", "body-markup"};

    // Called on the server's thread with the id of each CloseNotification call.
    using CloseListener = std::function<void(uint32_t id)>;

    // Connects to busAddress and asks for the name; while another server holds it, this one
    // waits in line and takes over when that one leaves. ready() tells whether that worked.
    explicit NotificationServer(const std::string& busAddress, Responder responder,
                                std::vector<std::string> capabilities = defaultCapabilities,
                                CloseListener onCloseCall = {});
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool ready() const { return bus_ != nullptr; }
    std::vector<Notification> notifications() const;
    // Waits until at least count notifications have arrived, up to limit; false when fewer.
    bool waitForNotifications(size_t count, std::chrono::milliseconds limit) const;

    // Answers an open notification from any thread.
    void invokeAction(uint32_t id, const std::string& key);

private:
    static const sd_bus_vtable* vtable();
    static int onGetCapabilities(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onCloseNotification(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onGetServerInformation(sd_bus_message* m, void* userdata, sd_bus_error* error);

    void respond(uint32_t id, const Response& response);
    void post(std::function<void()> work);
    void run();

    Responder responder_;
    std::vector<std::string> capabilities_;
    CloseListener onCloseCall_;
    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    bool stopping_ = false; // guarded by mutex_
    uint32_t lastId_ = 0;   // server thread only
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Notification> notifications_;
    std::deque<std::function<void()>> posted_;
    std::thread thread_;
};
