#pragma once
// A private session bus for one desktop user, as the user's login would start it: a
// dbus-daemon running as that user, listening at <rootPrefix>/run/user/UID/bus, which is
// where the daemon looks when TIDEWALL_ROOT is rootPrefix. Any local user (root included)
// may connect, so a test can watch or serve on it.
#include "Platform/UserSession.h"
#include "tests/support/TempDirectory.h"

#include <string>
#include <sys/types.h>

class SessionBus {
public:
    // Makes rootPrefix, rootPrefix/run and rootPrefix/run/user traversable (0755) and creates
    // the runtime directory, owned by user.
    SessionBus(const std::string& rootPrefix, const platform::UserIdentity& user);
    ~SessionBus(); // stops the bus daemon
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return daemon_ > 0; }
    pid_t daemonPid() const { return daemon_; } // the bus daemon, for tests that freeze it
    const std::string& socketPath() const { return socketPath_; }
    const std::string& runtimeDirectory() const { return runtimeDirectory_; }
    std::string address() const { return "unix:path=" + socketPath_; }
    const std::string& userName() const { return userName_; }

private:
    TempDirectory configDirectory_;
    std::string runtimeDirectory_;
    std::string socketPath_;
    pid_t daemon_ = -1;
    std::string userName_;
};
