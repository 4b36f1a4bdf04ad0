#include "tests/support/UserNotificationServer.h"

#include "tests/support/DaemonHarness.h"
#include "tests/support/OrphanedShell.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

using nlohmann::json;

json notificationToJson(const NotificationServer::Notification& n)
{
    json value = {{"id", n.id},           {"callerUid", n.callerUid}, {"callerPid", n.callerPid},
                  {"appName", n.appName}, {"replacesId", n.replacesId}, {"appIcon", n.appIcon},
                  {"summary", n.summary}, {"body", n.body},           {"actions", n.actions},
                  {"expireTimeout", n.expireTimeout}};
    if (n.urgency) {
        value["urgency"] = *n.urgency;
    }
    if (n.resident) {
        value["resident"] = *n.resident;
    }
    return value;
}

NotificationServer::Notification notificationFromJson(const json& value)
{
    NotificationServer::Notification n;
    n.id = value.at("id");
    n.callerUid = value.at("callerUid");
    n.callerPid = value.at("callerPid");
    n.appName = value.at("appName");
    n.replacesId = value.at("replacesId");
    n.appIcon = value.at("appIcon");
    n.summary = value.at("summary");
    n.body = value.at("body");
    n.actions = value.at("actions").get<std::vector<std::string>>();
    n.expireTimeout = value.at("expireTimeout");
    if (value.contains("urgency")) {
        n.urgency = value.at("urgency").get<uint8_t>();
    }
    if (value.contains("resident")) {
        n.resident = value.at("resident").get<bool>();
    }
    return n;
}

json responseToJson(const NotificationServer::Response& response)
{
    return {{"kind", static_cast<int>(response.kind)}, {"key", response.actionKey}, {"reason", response.reason}};
}

NotificationServer::Response responseFromJson(const json& value)
{
    return {static_cast<NotificationServer::Response::Kind>(value.at("kind").get<int>()), value.at("key"),
            value.at("reason")};
}

std::optional<json> receiveMessage(int socket)
{
    std::string buffer(1 << 20, '\0');
    ssize_t got;
    while ((got = recv(socket, buffer.data(), buffer.size(), 0)) < 0 && errno == EINTR) {
    }
    if (got <= 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(got));
    try {
        return json::parse(buffer);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool sendMessage(int socket, const json& message)
{
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    return send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string UserNotificationServer::programPath()
{
    return std::string(TIDEWALL_TEST_HELPER_DIR) + "/notification-server";
}

UserNotificationServer::UserNotificationServer(const SessionBus& bus, Responder responder,
                                               std::vector<std::string> capabilities, const std::string& program)
    : responder_(std::move(responder))
{
    // The helper is started by a shell of no program of ours (see startOrphanedShell), so it
    // inherits nothing of this process: it connects to a socket this process listens on, in a
    // folder of root's alone, before it gives up root.
    char folder[] = "/tmp/tidewall-relay-XXXXXX";
    if (!mkdtemp(folder)) {
        return;
    }
    const std::string path = std::string(folder) + "/relay";
    const int listening = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 1) != 0) {
        if (listening >= 0) {
            close(listening);
        }
        rmdir(folder);
        return;
    }
    std::string capabilityList;
    for (const std::string& capability : capabilities) {
        capabilityList += (capabilityList.empty() ? "" : ",") + capability;
    }
    const std::string script = "exec '" + program + "' --relay '" + path + "' --user '" + bus.userName() +
                               "' --address '" + bus.address() + "' --capabilities '" + capabilityList + "'";
    pid_ = startOrphanedShell(script);
    pollfd connecting{listening, POLLIN, 0};
    if (pid_ > 0 && poll(&connecting, 1, 20000) == 1) {
        socket_ = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(listening);
    unlink(path.c_str());
    rmdir(folder);
    if (pid_ <= 0 || socket_ < 0) {
        return;
    }
    const auto hello = receiveMessage(socket_);
    ready_ = hello && hello->value("ready", false);
    thread_ = std::thread([this] { relay(); });
}

UserNotificationServer::~UserNotificationServer()
{
    if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR); // the helper ends when its channel does
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (pid_ > 0) {
        // Waits until it is gone, so that the name it held is free again.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd gone{pidfd, POLLIN, 0};
            if (poll(&gone, 1, 10000) != 1) {
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                poll(&gone, 1, 10000);
            }
            close(pidfd);
        }
    }
    if (socket_ >= 0) {
        close(socket_);
    }
}

void UserNotificationServer::relay()
{
    while (const auto message = receiveMessage(socket_)) {
        if (message->contains("closed")) {
            {
                std::lock_guard lock(mutex_);
                closeCalls_.push_back(message->at("closed"));
            }
            arrived_.notify_all();
            continue;
        }
        if (!message->contains("notify")) {
            continue;
        }
        const Notification notification = notificationFromJson(message->at("notify"));
        {
            std::lock_guard lock(mutex_);
            notifications_.push_back(notification);
        }
        arrived_.notify_all();
        if (!send({{"response", responseToJson(responder_(notification))}})) {
            return;
        }
    }
}

bool UserNotificationServer::send(const json& message)
{
    return sendMessage(socket_, message);
}

std::vector<UserNotificationServer::Notification> UserNotificationServer::notifications() const
{
    std::lock_guard lock(mutex_);
    return notifications_;
}

bool UserNotificationServer::waitForNotifications(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return notifications_.size() >= count; });
}

bool UserNotificationServer::waitForCloseCall(uint32_t id, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
        return std::find(closeCalls_.begin(), closeCalls_.end(), id) != closeCalls_.end();
    });
}

void UserNotificationServer::invokeAction(uint32_t id, const std::string& key)
{
    send({{"invoke", {{"id", id}, {"key", key}}}});
}

std::unique_ptr<UserNotificationServer> startServerInSession(const SessionBus& bus, DaemonHarness& harness,
                                                             const std::string& session, uid_t uid)
{
    auto server = std::make_unique<UserNotificationServer>(
        bus, [](const NotificationServer::Notification&) { return NotificationServer::Response::leaveOpen(); });
    if (server->ready()) {
        harness.joinSession(server->pid(), session, uid);
    }
    return server;
}
