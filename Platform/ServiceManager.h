#pragma once
// Telling the service manager that started the daemon (systemd, through NOTIFY_SOCKET) that it
// is ready and what it is doing. Started any other way, nothing listens and these do nothing.
#include <string>

namespace platform {

// Ready: the start of the service is complete (a start or restart by systemctl, an install or
// upgrade by the package, returns then). With the status line shown by `systemctl status`.
void notifyServiceReady(const std::string& status);

// The status line shown by `systemctl status`, replaced.
void notifyServiceStatus(const std::string& status);

} // namespace platform
