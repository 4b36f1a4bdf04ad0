// A session bus for one user with a notification server on it, for demonstrations and for
// tests that run the daemon: notifications are printed on the terminal and answered from the
// keyboard, or answered the same way every time.
//
//   notification-server --user NAME [--root DIR] [--answer ask|default|alternate|close] [--no-actions]
//
// The bus is at DIR/run/user/UID/bus; run the daemon with TIDEWALL_ROOT=DIR to reach it.
//
//   notification-server --relay SOCKET --user NAME --address BUS --capabilities A,B,...
//
// serves, as the user, on an existing bus for a test's UserNotificationServer, which records
// and answers each notification over the socket FD; it ends when that socket does.
#include "tests/support/NotificationServer.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UserNotificationServer.h"

#include <condition_variable>
#include <grp.h>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

using platform::lookUpUser;

namespace {

using Response = NotificationServer::Response;

int usage()
{
    std::cerr << "usage: notification-server --user NAME [--root DIR] [--answer ask|default|alternate|close]"
                 " [--no-actions]\n";
    return 2;
}

std::string indented(const std::string& text)
{
    std::string out = "  ";
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
        if (text[i] == '\n') {
            out += "  ";
        }
    }
    return out;
}

Response askOnTerminal(const NotificationServer::Notification& n)
{
    std::cout << "\nnotification " << n.id << " from uid " << n.callerUid << ", app \"" << n.appName << "\", icon "
              << n.appIcon << "\n"
              << indented(n.summary) << "\n"
              << indented(n.body) << "\n"
              << "  urgency " << (n.urgency ? std::to_string(*n.urgency) : "unset") << ", resident "
              << (n.resident.value_or(false) ? "yes" : "no") << ", expires " << n.expireTimeout << "\n";
    for (;;) {
        for (size_t i = 0; i + 1 < n.actions.size(); i += 2) {
            std::cout << "  [" << (i / 2 + 1) << "] " << n.actions[i + 1];
        }
        std::cout << "  [c] close without answering\n> " << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) {
            std::cout << "(no more input: left open)\n";
            return Response::leaveOpen();
        }
        if (line == "c") {
            return Response::close(2);
        }
        const size_t choice = std::strtoul(line.c_str(), nullptr, 10);
        if (choice >= 1 && 2 * choice <= n.actions.size()) {
            return Response::invoke(n.actions[2 * (choice - 1)]);
        }
    }
}

NotificationServer::Responder responderFor(const std::string& answer)
{
    if (answer == "ask") {
        return askOnTerminal;
    }
    if (answer == "close") {
        return [](const NotificationServer::Notification&) { return Response::close(2); };
    }
    return [answer](const NotificationServer::Notification&) { return Response::invoke(answer); };
}

// The relay: each notification goes to the test, whose response comes back the same way;
// actions the test invokes later come in between.
int relay(int channel, const std::string& userName, const std::string& address, const std::string& capabilityList)
{
    const auto user = lookUpUser(userName);
    if (!user || initgroups(user->name.c_str(), user->gid) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) {
        sendMessage(channel, {{"ready", false}});
        return 1;
    }
    std::vector<std::string> capabilities;
    std::stringstream list(capabilityList);
    for (std::string capability; std::getline(list, capability, ',');) {
        capabilities.push_back(capability);
    }
    std::mutex lock;
    std::condition_variable answered;
    std::optional<Response> response;
    bool ended = false;
    NotificationServer server(address, [&](const NotificationServer::Notification& n) {
        std::unique_lock held(lock);
        response.reset();
        if (!sendMessage(channel, {{"notify", notificationToJson(n)}})) {
            return Response::leaveOpen();
        }
        answered.wait(held, [&] { return response || ended; });
        return response.value_or(Response::leaveOpen());
    }, capabilities, [&](uint32_t id) { sendMessage(channel, {{"closed", id}}); });
    if (!sendMessage(channel, {{"ready", server.ready()}}) || !server.ready()) {
        return 1;
    }
    while (const auto message = receiveMessage(channel)) {
        try {
            if (message->contains("response")) {
                std::lock_guard held(lock);
                response = responseFromJson(message->at("response"));
                answered.notify_all();
            } else if (message->contains("invoke")) {
                server.invokeAction(message->at("invoke").at("id"), message->at("invoke").at("key"));
            }
        } catch (const nlohmann::json::exception&) {
        }
    }
    {
        std::lock_guard held(lock);
        ended = true;
        answered.notify_all();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 9 && std::string(argv[1]) == "--relay" && std::string(argv[3]) == "--user" &&
        std::string(argv[5]) == "--address" && std::string(argv[7]) == "--capabilities") {
        // The test's socket, reached while this is still root.
        const std::string path = argv[2];
        const int channel = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (channel < 0 || path.size() >= sizeof address.sun_path ||
            connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 1;
        }
        return relay(channel, argv[4], argv[6], argv[8]);
    }
    std::string userName;
    std::string root = std::getenv("TIDEWALL_ROOT") ? std::getenv("TIDEWALL_ROOT") : "";
    std::string answer = "ask";
    std::vector<std::string> capabilities = NotificationServer::defaultCapabilities;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-actions") {
            capabilities = {"body"};
        } else if (i + 1 < argc && (arg == "--user" || arg == "--root" || arg == "--answer")) {
            (arg == "--user" ? userName : arg == "--root" ? root : answer) = argv[++i];
        } else {
            return usage();
        }
    }
    if (userName.empty() || (answer != "ask" && answer != "default" && answer != "alternate" && answer != "close")) {
        return usage();
    }
    const auto user = lookUpUser(userName);
    if (!user) {
        std::cerr << "no user " << userName << "\n";
        return 1;
    }
    std::unique_ptr<TempDirectory> ownRoot;
    if (root.empty()) {
        ownRoot = std::make_unique<TempDirectory>();
        root = ownRoot->path();
    }

    // Stopped by Ctrl-C or SIGTERM; blocked before any thread exists, taken by sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SessionBus bus(root, *user);
    if (!bus.running()) {
        std::cerr << "could not start a session bus at " << bus.socketPath() << "\n";
        return 1;
    }
    // The server is the user's own, as a desktop's is: the daemon takes answers from no other.
    if (initgroups(user->name.c_str(), user->gid) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) {
        std::cerr << "could not become " << userName << "\n";
        return 1;
    }
    NotificationServer server(bus.address(), responderFor(answer), capabilities);
    if (!server.ready()) {
        std::cerr << "could not serve notifications on " << bus.address() << "\n";
        return 1;
    }
    std::cout << "serving notifications for " << userName << " on " << bus.address() << "\n"
              << "run the daemon with TIDEWALL_ROOT=" << root << "; Ctrl-C stops" << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}
