#pragma once
// The test notification server as a desktop user's own would run: a process of that user
// (the notification-server helper, relaying to this object), started as an orphan so that no
// program of the test's own is among its ancestors. Seen from the bus and from the daemon it
// is a separate program of the user; seen from the test it records and answers as
// NotificationServer does.
#include "tests/support/NotificationServer.h"
#include "tests/support/SessionBus.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <sys/types.h>

class DaemonHarness;

class UserNotificationServer {
public:
    using Notification = NotificationServer::Notification;
    using Response = NotificationServer::Response;
    using Responder = NotificationServer::Responder;

    // Serves on the bus as the bus's user; ready() tells whether it took its place in line
    // for the name (it owns the name once no earlier server holds it).
    // program: the helper, or a copy of it elsewhere (which no package lists).
    UserNotificationServer(const SessionBus& bus, Responder responder,
                           std::vector<std::string> capabilities = NotificationServer::defaultCapabilities,
                           const std::string& program = programPath());
    ~UserNotificationServer(); // ends the server and waits until it is gone
    UserNotificationServer(const UserNotificationServer&) = delete;
    UserNotificationServer& operator=(const UserNotificationServer&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::vector<Notification> notifications() const;
    bool waitForNotifications(size_t count, std::chrono::milliseconds limit) const;
    void invokeAction(uint32_t id, const std::string& key);
    // Waits, up to limit, for a CloseNotification call for the id; false when none came.
    bool waitForCloseCall(uint32_t id, std::chrono::milliseconds limit) const;

    // The program it runs, for the package database a test stages.
    static std::string programPath();

private:
    void relay();
    bool send(const nlohmann::json& message);

    Responder responder_;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Notification> notifications_;
    std::vector<uint32_t> closeCalls_;
    std::thread thread_;
};

// The console user's own server as the daemon vouches for it: in the staged login session,
// leaving every question open for the test to answer. Joined to the session once ready().
std::unique_ptr<UserNotificationServer> startServerInSession(const SessionBus& bus, DaemonHarness& harness,
                                                             const std::string& session, uid_t uid);

// The relay's messages, one JSON object per datagram.
nlohmann::json notificationToJson(const NotificationServer::Notification& notification);
NotificationServer::Notification notificationFromJson(const nlohmann::json& value);
nlohmann::json responseToJson(const NotificationServer::Response& response);
NotificationServer::Response responseFromJson(const nlohmann::json& value);
// Receives one datagram from a SOCK_SEQPACKET socket as JSON; none at its end or on bad data.
std::optional<nlohmann::json> receiveMessage(int socket);
bool sendMessage(int socket, const nlohmann::json& message);
