#include "Platform/DesktopAlert.h"

#include "Platform/ProcessQueries.h"
#include "Platform/UserSession.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <vector>
#include <algorithm>
#include <utility>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
constexpr const char* notificationsInterface = "org.freedesktop.Notifications";

const char* describe(int status)
{
    switch (status) {
    case cannotBecomeUser: return "could not drop to the user";
    case noSessionBus: return "no session bus";
    case noNotificationServer: return "no notification server";
    case noActionsCapability: return "the notification server has no actions";
    case notifyRefused: return "the notification was refused";
    case sessionBusLost: return "the session bus went away";
    case cannotRunAlertProgram: return "the alert program could not be run";
    case busTimedOut: return "the session bus or the notification server did not answer in time";
    case serverNotVouchedFor: return "the notification server is not one it vouches for";
    case serverChanged: return "the notification server went away";
    case withdrawn: return "the alert program was told to end, and took its notification back";
    default: return "the alert process failed";
    }
}

// Every call on the bus, and the connection itself, is given this long: a frozen bus or
// server must not keep the alert (and the offender's fate) waiting.
constexpr uint64_t busCallLimitUsec = 5 * 1000000ULL;

struct Waiting {
    std::string server;      // unique name of the connection that took the notification
    uint32_t id = 0;         // 0 while no notification is out
    int answer = 0;          // answeredDefault or answeredAlternate once known
    bool showAgain = false;
    bool serverLeft = false;  // the server asked no longer owns the name
};

int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& waiting = *static_cast<Waiting*>(userdata);
    uint32_t id = 0;
    const char* key = nullptr;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || id != waiting.id || !sender || waiting.server != sender) {
        return 0;
    }
    if (key == defaultActionKey) {
        waiting.answer = answeredDefault;
    } else if (key == alternateActionKey) {
        waiting.answer = answeredAlternate;
    }
    return 0;
}

int onNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& waiting = *static_cast<Waiting*>(userdata);
    uint32_t id = 0;
    uint32_t reason = 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_read(m, "uu", &id, &reason) >= 0 && id == waiting.id && sender && waiting.server == sender) {
        waiting.showAgain = true;
    }
    return 0;
}

// A server that gives up its name takes its notifications with it.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& waiting = *static_cast<Waiting*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && !waiting.server.empty() &&
        waiting.server == oldOwner) {
        waiting.serverLeft = true;
    }
    return 0;
}

// 1 when the server offers actions, 0 when it does not (or there is none), or the call's
// negative error.
int hasActionsCapability(sd_bus* bus, const std::string& server)
{
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus, server.c_str(), notificationsPath, notificationsInterface,
                                    "GetCapabilities", &error, &reply, "");
    if (result >= 0) {
        result = 0;
        if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
            const char* capability = nullptr;
            while (sd_bus_message_read(reply, "s", &capability) > 0) {
                result = result || std::strcmp(capability, "actions") == 0;
            }
        }
    } else if (result != -ETIMEDOUT) {
        result = 0; // no server, or one that refuses the question
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

// Puts the notification up; 0, or the negative error of the call.
int notify(sd_bus* bus, const DesktopAlert& alert, const std::string& body, Waiting& waiting)
{
    // Addressed to the connection that was vouched for, never to whoever owns the name now.
    const std::string server = waiting.server;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};
    const std::string defaultKey(defaultActionKey);
    const std::string alternateKey(alternateActionKey);
    int result = 0;
    const bool built = sd_bus_message_new_method_call(bus, &call, server.c_str(), notificationsPath,
                                                      notificationsInterface, "Notify") >= 0 &&
                       sd_bus_message_append(call, "susss", "Tidewall", 0u, alert.iconPath.c_str(),
                                             alert.header.c_str(), body.c_str()) >= 0 &&
                       sd_bus_message_append(call, "as", 4, defaultKey.c_str(), alert.defaultButton.c_str(),
                                             alternateKey.c_str(), alert.alternateButton.c_str()) >= 0 &&
                       sd_bus_message_append(call, "a{sv}", 2, "urgency", "y", uint8_t{2}, "resident", "b", 1) >= 0 &&
                       sd_bus_message_append(call, "i", int32_t{0}) >= 0;
    if (!built) {
        result = -EINVAL;
    } else if ((result = sd_bus_call(bus, call, 0, &error, &reply)) >= 0) {
        result = sd_bus_message_read(reply, "u", &waiting.id) >= 0 ? 0 : -EBADMSG;
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    return result;
}

// Calls a method of the bus daemon that takes one string and returns one string or number;
// 0, the call's negative error, or -EBADMSG for a reply of another shape.
int askBusDaemon(sd_bus* bus, const char* method, const char* argument, std::string* text, uint32_t* number)
{
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, &error, &reply, "s", argument);
    const char* read = nullptr;
    if (result >= 0) {
        result = (text ? sd_bus_message_read(reply, "s", &read) : sd_bus_message_read(reply, "u", number)) > 0 ? 0 : -EBADMSG;
    }
    if (result == 0 && text) {
        *text = read; // the reply owns the string
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

struct ServerConnection {
    std::string uniqueName;
    uint32_t pid = 0;
    uint32_t uid = 0;
};

// The connection that owns the notification server's name, with the pid and uid the bus
// daemon took from its socket; the negative error when there is none or the bus fails.
int findServerConnection(sd_bus* bus, ServerConnection& server)
{
    int result = askBusDaemon(bus, "GetNameOwner", notificationsName, &server.uniqueName, nullptr);
    if (result < 0) {
        return result;
    }
    if ((result = askBusDaemon(bus, "GetConnectionUnixProcessID", server.uniqueName.c_str(), nullptr, &server.pid)) < 0) {
        return result;
    }
    return askBusDaemon(bus, "GetConnectionUnixUser", server.uniqueName.c_str(), nullptr, &server.uid);
}

// Names the server to the daemon and reads its verdict; false unless it vouches for it.
bool vouchedForByCaller(int callerFd, const ServerConnection& server)
{
    const std::string line = "server " + std::to_string(server.pid) + " " + std::to_string(server.uid) + "\n";
    if (write(callerFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return false;
    }
    char verdict = 0;
    ssize_t got;
    while ((got = read(callerFd, &verdict, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 && verdict == '1';
}

// Waits, up to the limit, until the connection is authenticated and greeted by the bus.
int waitUntilConnected(sd_bus* bus)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsedUsec = [&] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>((now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000);
    };
    int ready;
    while ((ready = sd_bus_is_ready(bus)) == 0) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return processed;
        }
        if (processed > 0) {
            continue;
        }
        const uint64_t elapsed = elapsedUsec();
        if (elapsed >= busCallLimitUsec) {
            return -ETIMEDOUT;
        }
        if (sd_bus_wait(bus, busCallLimitUsec - elapsed) < 0) {
            return -ECONNRESET;
        }
    }
    return ready < 0 ? ready : 0;
}

// Set by SIGTERM (which the daemon's end sends the alert program): the notification is taken
// back before the program ends, so that nothing is left on screen that no one would hear.
volatile sig_atomic_t stopRequested = 0;

void onStopRequest(int)
{
    stopRequested = 1;
}

// SIGTERM stays blocked but while waiting for the bus, so that it can only interrupt a wait.
bool catchStopRequests(sigset_t& waitMask)
{
    struct sigaction action {};
    action.sa_handler = onStopRequest;
    sigemptyset(&action.sa_mask);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigprocmask(SIG_BLOCK, &stop, &waitMask) == 0 &&
           sigdelset(&waitMask, SIGTERM) == 0;
}

// Waits for the bus until its next event or a stop request; false when the bus failed.
bool waitForBus(sd_bus* bus, const sigset_t& waitMask)
{
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (fd < 0 || events < 0) {
        return false;
    }
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus, &until);
    timespec limit{};
    const timespec* limitPointer = nullptr;
    if (until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        const uint64_t left = until > nowUsec ? until - nowUsec : 0;
        limit = {static_cast<time_t>(left / 1000000), static_cast<long>((left % 1000000) * 1000)};
        limitPointer = &limit;
    }
    pollfd watched{fd, static_cast<short>(events), 0};
    return ppoll(&watched, 1, limitPointer, &waitMask) >= 0 || errno == EINTR;
}

void withdrawNotification(sd_bus* bus, const Waiting& waiting)
{
    if (waiting.id == 0) {
        return;
    }
    sd_bus_error error{};
    sd_bus_call_method(bus, waiting.server.c_str(), notificationsPath, notificationsInterface, "CloseNotification",
                       &error, nullptr, "u", waiting.id);
    sd_bus_error_free(&error);
}

// A server that drops every notification at once must not turn the wait into a busy loop.
void pauseBeforeShowingAgain(const timespec& lastShown)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long elapsedNs = (now.tv_sec - lastShown.tv_sec) * 1000000000LL + (now.tv_nsec - lastShown.tv_nsec);
    const long long remainingNs = 1000000000LL - elapsedNs;
    if (remainingNs > 0) {
        const timespec pause{static_cast<time_t>(remainingNs / 1000000000LL), static_cast<long>(remainingNs % 1000000000LL)};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

AlertProgramStatus showOnSessionBus(const std::string& address, const DesktopAlert& alert, const std::string& body,
                                    int callerFd)
{
    sd_bus* connection = nullptr;
    if (sd_bus_new(&connection) < 0) {
        return noSessionBus;
    }
    // Closed without a flush: every message was sent by a call that waited for its reply, and a
    // flush towards a bus that has stopped answering would wait for good.
    const std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> owned(connection, sd_bus_close_unref);
    sd_bus* bus = owned.get();
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_method_call_timeout(bus, busCallLimitUsec) < 0 || sd_bus_start(bus) < 0) {
        return noSessionBus;
    }
    if (const int connected = waitUntilConnected(bus); connected < 0) {
        return connected == -ETIMEDOUT ? busTimedOut : noSessionBus;
    }
    // The question goes to one connection, the one the daemon vouched for.
    ServerConnection server;
    if (const int found = findServerConnection(bus, server); found < 0) {
        return found == -ETIMEDOUT ? busTimedOut : noNotificationServer;
    }
    if (!vouchedForByCaller(callerFd, server)) {
        return serverNotVouchedFor;
    }
    const int capable = hasActionsCapability(bus, server.uniqueName);
    if (capable < 0) {
        return busTimedOut;
    }
    if (capable == 0) {
        return noActionsCapability;
    }

    sigset_t waitMask;
    if (!catchStopRequests(waitMask)) {
        return cannotRunAlertProgram;
    }
    Waiting waiting;
    waiting.server = server.uniqueName;
    // Subscribed before the first Notify, so that an immediate answer is not missed.
    if (sd_bus_match_signal(bus, nullptr, nullptr, notificationsPath, notificationsInterface, "ActionInvoked",
                            onActionInvoked, &waiting) < 0 ||
        sd_bus_match_signal(bus, nullptr, nullptr, notificationsPath, notificationsInterface, "NotificationClosed",
                            onNotificationClosed, &waiting) < 0 ||
        sd_bus_add_match(bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.freedesktop.Notifications'",
                         onNameOwnerChanged, &waiting) < 0) {
        return sessionBusLost;
    }

    timespec lastShown{};
    waiting.showAgain = true;
    bool firstShow = true;
    while (waiting.answer == 0) {
        if (stopRequested) {
            withdrawNotification(bus, waiting);
            return withdrawn;
        }
        if (waiting.serverLeft) {
            return serverChanged;
        }
        if (waiting.showAgain) {
            if (!firstShow) {
                pauseBeforeShowingAgain(lastShown);
            }
            firstShow = false;
            waiting.showAgain = false;
            waiting.id = 0;
            clock_gettime(CLOCK_MONOTONIC, &lastShown);
            if (const int sent = notify(bus, alert, body, waiting); sent < 0) {
                // A unique name nobody owns any more: the connection asked has gone.
                const bool gone = waiting.serverLeft || sent == -EHOSTUNREACH || sent == -ENXIO;
                return sent == -ETIMEDOUT ? busTimedOut : gone ? serverChanged : notifyRefused;
            }
        }
        // A bus lost with the question out takes the server with it: no answer, asked again.
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return serverChanged;
        }
        if (processed == 0 && waiting.answer == 0 && !waiting.showAgain && !waiting.serverLeft &&
            !waitForBus(bus, waitMask)) {
            return serverChanged;
        }
    }
    return static_cast<AlertProgramStatus>(waiting.answer);
}

bool RefusalNotice::isNews(const std::string& why)
{
    std::lock_guard guard(lock_);
    if (last_ == why) {
        return false;
    }
    last_ = why;
    return true;
}

void RefusalNotice::clear()
{
    std::lock_guard guard(lock_);
    last_.reset();
}

std::string escapeMarkup(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string DesktopAlert::alertProgramBesideThisOne()
{
    std::filesystem::path self = getProcessPath(getpid()).value_or("/");
    return self.replace_filename(layout::alertProgramName).string();
}

namespace {

// The alert program's side of the talk: each server it names is judged, here in the daemon,
// by what the kernel says of that process, then by the caller's check. Returns the last
// refusal, none when the last server named was vouched for (or none was named).
std::optional<std::string> answerServerQuestions(int fd, const UserIdentity& user, const NotificationServerCheck& check)
{
    std::optional<std::string> refusal;
    std::string pending;
    char chunk[128];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return refusal;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            long long pid = 0;
            long long uid = 0;
            refusal.reset();
            if (std::sscanf(line.c_str(), "server %lld %lld", &pid, &uid) != 2 || pid <= 0 || pid > INT32_MAX) {
                refusal = "the alert program named no server";
            } else {
                const ProcessIdentity server = identifyProcess(static_cast<std::int32_t>(pid));
                const std::optional<uid_t> owner = getProcessUid(server.pid);
                if (!server.startTime || !owner) {
                    refusal = "process " + std::to_string(pid) + " is gone";
                } else if (static_cast<uid_t>(uid) != user.uid || *owner != user.uid) {
                    refusal = "process " + std::to_string(pid) + " does not run as " + user.name;
                } else if (!check) {
                    refusal = "nothing vouches for process " + std::to_string(pid);
                } else {
                    refusal = check(server);
                }
            }
            const char verdict = refusal ? '0' : '1';
            if (write(fd, &verdict, 1) != 1) {
                return refusal;
            }
        }
    }
}

// The alert program is only started when no user but root could read it: unreadable to the
// user it runs as, the kernel makes it untraceable and its memory closed from its first
// instruction on.
bool unreadableToUser(int programFd, const std::string& program, const UserIdentity& user)
{
    struct stat status {};
    if (fstat(programFd, &status) != 0) {
        logMsg(LOG_ERR, "failed to open the alert program " + program + " (" + std::strerror(errno) + ")");
        return false;
    }
    const bool inGroup = status.st_gid == user.gid ||
                         std::find(user.groups.begin(), user.groups.end(), status.st_gid) != user.groups.end();
    const bool readable = status.st_uid == user.uid || (status.st_mode & S_IROTH) ||
                          (inGroup && (status.st_mode & S_IRGRP));
    if (readable) {
        logMsg(LOG_ERR, "failed to run the alert program " + program + " (" + user.name +
                            " could read it, and so trace it)");
        return false;
    }
    return true;
}

} // namespace

AlertAnswer DesktopAlert::show(const std::string& userName) const
{
    const std::optional<UserIdentity> user = lookUpUser(userName);
    if (!user) {
        return AlertAnswer::notShown;
    }
    // Everything the child needs is prepared here: after the fork it only makes system calls,
    // then starts the alert program, which owns no state of ours.
    const int programFd = open(program.c_str(), O_PATH | O_CLOEXEC);
    if (programFd < 0) {
        logMsg(LOG_ERR, "failed to open the alert program " + program + " (" + std::strerror(errno) + ")");
        return AlertAnswer::notShown;
    }
    int channel[2];
    if (!unreadableToUser(programFd, program, *user) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        close(programFd);
        return AlertAnswer::notShown;
    }
    // As the alert program reads them.
    std::vector<std::string> arguments = {"tidewall-alert", sessionBusAddress(rootPrefix, user->uid), header,
                                          escapeMarkup(message), iconPath, defaultButton, alternateButton};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    const pid_t parent = getpid();
    std::optional<std::string> refusal;
    const std::optional<int> code = runInChild("the alert process", [&] {
        // The channel to the daemon is the alert program's standard input.
        if (dup2(channel[1], STDIN_FILENO) < 0 || !becomeUser(*user, programFd)) {
            return static_cast<int>(cannotBecomeUser);
        }
        // An alert whose daemon has ended answers no one (a restarted daemon asks again): it
        // takes its notification back and ends. Set after the change of user, which clears it.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
            return static_cast<int>(cannotRunAlertProgram);
        }
        // The daemon's own output is no business of the user's program.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
            return static_cast<int>(cannotRunAlertProgram);
        }
        syscall(SYS_execveat, programFd, "", argv.data(), noEnvironment, AT_EMPTY_PATH);
        return static_cast<int>(cannotRunAlertProgram);
    }, [&] {
        close(std::exchange(channel[1], -1));
        refusal = answerServerQuestions(channel[0], *user, serverCheck);
    });
    close(programFd);
    close(channel[0]);
    if (channel[1] >= 0) {
        close(channel[1]);
    }
    if (!code) {
        return AlertAnswer::notShown;
    }
    // Told no: said once, and again when the refusal changes; the question is asked again
    // quietly meanwhile.
    if (*code == serverNotVouchedFor) {
        const std::string why = refusal.value_or("the alert program gave up before it was told");
        if (!refusals || refusals->isNews(why)) {
            logMsg(LOG_ERR, "failed to get an answer to the alert from " + userName + " (" + describe(*code) + ": " +
                                why + ")");
        }
        return AlertAnswer::unanswered;
    }
    if (refusals && !refusal) {
        refusals->clear();
    }
    // Killed (by its user, perhaps) or its server gone: no answer, and the offender is asked again.
    if (*code < 0 || *code == serverChanged || *code == withdrawn) {
        logMsg(LOG_ERR, "failed to get an answer to the alert from " + userName + " (" +
                            (*code < 0 ? std::string("the alert process was killed") : describe(*code)) + ")");
        return AlertAnswer::unanswered;
    }
    if (*code == answeredDefault) {
        return AlertAnswer::defaultButton;
    }
    if (*code == answeredAlternate) {
        return AlertAnswer::alternateButton;
    }
    logMsg(LOG_ERR, "failed to show the alert to " + userName + " (" + describe(*code) + ")");
    return AlertAnswer::notShown;
}

} // namespace platform
