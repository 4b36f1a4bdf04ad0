#pragma once
// Who is at the graphical console. With systemd-logind: the active session of seat0, none
// when its class is "greeter" (the login screen). Without logind: the newest live local login
// in utmp (a virtual terminal, the console, or a local X display).
#include "Platform/ProcessQueries.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ConsoleUser {
public:
    // Picks the source and creates its change monitor. Null (cause logged) when the monitor
    // cannot be created.
    static std::unique_ptr<ConsoleUser> create();
    virtual ~ConsoleUser() = default;

    // The console user's name, or none when nobody or only the login screen has the console.
    // The static form asks whichever source is there now, without a monitor.
    static std::optional<std::string> query();
    virtual std::optional<std::string> currentName() const = 0;

    // Adds the monitor to the main loop: onChange runs on the main thread after each change
    // notice, with the notices already consumed. Returns false (cause logged) on failure.
    virtual bool watch(std::function<void()> onChange) = 0;

    // Why this process cannot be taken for part of the console user's session, or none. With
    // logind a process belongs to a login session by its control group: it must be of the
    // session active on seat0, or of its user's own service manager while that session is the
    // user's display session (desktops run their shell and notification server as services of
    // it). Without logind there are no sessions to tell apart, and none is returned.
    static std::optional<std::string> whyNotInConsoleSession(const ProcessIdentity& process);

    // logind counts as running when systemd manages the machine and its seat directory exists.
    static bool logindRuns();

    // The utmp file the fallback reads.
    static constexpr const char* utmpPath = "/var/run/utmp";
};

} // namespace platform
