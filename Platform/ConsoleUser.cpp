#include "Platform/ConsoleUser.h"

#include "Platform/MainLoop.h"
#include "Platform/ProcessQueries.h"
#include "Platform/UserSession.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

namespace platform {
namespace {

std::optional<std::string> logindConsoleUser()
{
    char* session = nullptr;
    uid_t uid = 0;
    // The library allocates the session string for the caller, so each way out of this function
    // frees it; free accepts null.
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) {
        std::free(session);
        return std::nullopt;
    }
    char* sessionClass = nullptr;
    // A class that cannot be read counts as not a greeter, so the session's user is still
    // reported.
    const bool greeter = sd_session_get_class(session, &sessionClass) >= 0 && sessionClass &&
                         std::strcmp(sessionClass, "greeter") == 0;
    std::free(sessionClass);
    std::free(session);
    if (greeter) {
        return std::nullopt; // the login screen owns the console
    }
    return userNameOf(uid);
}

// A virtual terminal ("tty1"), the system console, or a local X display (":0", also as the
// host of a terminal opened on it). Remote logins name a host without a leading colon.
bool isLocalConsoleLine(const utmpx& entry)
{
    // These utmpx fields have a fixed size and may fill it without a terminating null, so strnlen
    // bounds the copy.
    const std::string line(entry.ut_line, strnlen(entry.ut_line, sizeof entry.ut_line));
    const std::string host(entry.ut_host, strnlen(entry.ut_host, sizeof entry.ut_host));
    if (line == "console" || line.starts_with(":") || host.starts_with(":")) {
        return true;
    }
    // "tty1" passes; "tty" fails on its length, and "ttyS0" fails because the S at index 3 is not
    // a digit.
    return line.size() > 3 && line.starts_with("tty") &&
           line.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::optional<std::string> utmpConsoleUser()
{
    // Read the file directly: the utmpx calls keep hidden state and are not safe across threads.
    const int fd = open(ConsoleUser::utmpPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> newest;
    // Starting at the lowest value lets the first matching entry win whatever its time.
    long long newestTime = LLONG_MIN;
    utmpx entry {};
    while (read(fd, &entry, sizeof entry) == static_cast<ssize_t>(sizeof entry)) {
        // An entry can outlast its login when nothing recorded the logout, so its process must
        // still exist.
        if (entry.ut_type != USER_PROCESS || !isLocalConsoleLine(entry) || !processExists(entry.ut_pid)) {
            continue;
        }
        // Both parts are joined in microseconds: 5 s and 250 us give 5000250. On a tie the later
        // entry in the file wins.
        const long long when = static_cast<long long>(entry.ut_tv.tv_sec) * 1000000 + entry.ut_tv.tv_usec;
        if (when >= newestTime) {
            newestTime = when;
            newest = std::string(entry.ut_user, strnlen(entry.ut_user, sizeof entry.ut_user));
        }
    }
    close(fd);
    return newest && !newest->empty() ? newest : std::nullopt;
}

class LogindConsoleUser final : public ConsoleUser {
public:
    // Takes over the caller's reference to the monitor and releases it in the destructor.
    explicit LogindConsoleUser(sd_login_monitor* monitor) : monitor_(monitor) {}
    ~LogindConsoleUser() override { sd_login_monitor_unref(monitor_); }

    std::optional<std::string> currentName() const override { return logindConsoleUser(); }

    bool watch(std::function<void()> onChange) override
    {
        return watchReadable(sd_login_monitor_get_fd(monitor_), [this, onChange = std::move(onChange)] {
            // Flushing comes first, since unread notices would keep the descriptor readable and
            // wake the loop again. The callback holds this, so the object must outlive its
            // registration.
            sd_login_monitor_flush(monitor_);
            onChange();
        });
    }

private:
    sd_login_monitor* monitor_;
};

// Watches the directory, not the file: login tools may replace utmp or create it late.
class UtmpConsoleUser final : public ConsoleUser {
public:
    // Owns the descriptor from here on and closes it in the destructor.
    explicit UtmpConsoleUser(int inotifyFd) : fd_(inotifyFd) {}
    ~UtmpConsoleUser() override { close(fd_); }

    std::optional<std::string> currentName() const override { return utmpConsoleUser(); }

    bool watch(std::function<void()> onChange) override
    {
        return watchReadable(fd_, [this, onChange = std::move(onChange)] {
            if (drainNoticesAboutUtmp()) {
                onChange();
            }
        });
    }

private:
    bool drainNoticesAboutUtmp() const
    {
        const std::string name = std::filesystem::path(utmpPath).filename().string();
        bool aboutUtmp = false;
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            // The descriptor is non-blocking, so an emptied queue makes read fail, which ends the
            // loop instead of stalling the main thread.
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0) {
                return aboutUtmp;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // An overflow means notices were lost, perhaps one about utmp, so it counts as a
                // change.
                aboutUtmp = aboutUtmp || (event->len > 0 && name == event->name) || (event->mask & IN_Q_OVERFLOW);
                // len includes the null padding after the name: a 16-byte header with len 16 moves
                // the offset by 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
};

} // namespace

bool ConsoleUser::logindRuns()
{
    return sd_booted() > 0 && access("/run/systemd/seats/", F_OK) == 0;
}

std::optional<std::string> ConsoleUser::whyNotInConsoleSession(const ProcessIdentity& process)
{
    if (!logindRuns()) {
        return std::nullopt;
    }
    const auto taken = [](char* text) {
        std::string copy = text ? text : "";
        std::free(text);
        return copy;
    };
    const std::string named = "process " + std::to_string(process.pid);
    char* active = nullptr;
    const bool someoneActive = sd_seat_get_active("seat0", &active, nullptr) >= 0 && active;
    const std::string console = taken(active);
    if (!someoneActive) {
        return "no session is active at the console";
    }
    char* text = nullptr;
    std::optional<std::string> why;
    if (sd_pid_get_session(process.pid, &text) >= 0 && text) {
        const std::string session = taken(text);
        if (session != console) {
            why = named + " is of login session " + session + ", not of the console's session " + console;
        }
    } else {
        uid_t owner = 0;
        const bool ofServiceManager = sd_pid_get_user_unit(process.pid, &text) >= 0 && !taken(text).empty() &&
                                      sd_pid_get_owner_uid(process.pid, &owner) >= 0;
        const bool servesTheConsole = ofServiceManager && sd_uid_get_display(owner, &text) >= 0 && taken(text) == console;
        if (!servesTheConsole) {
            why = named + " is of no login session at the console (" + console + ")";
        }
    }
    // Read by pid: the verdict holds only for the process that was named.
    if (!why && identifyProcess(process.pid) != process) {
        why = named + " is gone";
    }
    return why;
}

std::optional<std::string> ConsoleUser::query()
{
    return logindRuns() ? logindConsoleUser() : utmpConsoleUser();
}

std::unique_ptr<ConsoleUser> ConsoleUser::create()
{
    if (logindRuns()) {
        sd_login_monitor* monitor = nullptr;
        // The call returns a negative error number rather than setting errno, hence
        // strerror(-result) below.
        const int result = sd_login_monitor_new("seat", &monitor);
        if (result < 0) {
            logMsg(LOG_ERR, std::string("failed to monitor logins (") + std::strerror(-result) + ")");
            return nullptr;
        }
        return std::make_unique<LogindConsoleUser>(monitor);
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::error_code error;
    const std::string directory = std::filesystem::canonical(std::filesystem::path(utmpPath).parent_path(), error).string();
    // The tests run in this order so that no watch is added on a failed descriptor or an
    // unresolved directory.
    if (fd < 0 || error ||
        inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
        logMsg(LOG_ERR, std::string("failed to watch ") + utmpPath + " (" + std::strerror(errno) + ")");
        if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    return std::make_unique<UtmpConsoleUser>(fd);
}

} // namespace platform
