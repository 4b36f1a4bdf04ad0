#include "Platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

namespace platform {

namespace {

// A status line is one line of the message; what follows a line end would be read as more
// assignments.
std::string oneLine(const std::string& status)
{
    return status.substr(0, status.find('\n'));
}

} // namespace

void notifyServiceReady(const std::string& status)
{
    sd_notify(0, ("READY=1\nSTATUS=" + oneLine(status)).c_str());
}

void notifyServiceStatus(const std::string& status)
{
    sd_notify(0, ("STATUS=" + oneLine(status)).c_str());
}

} // namespace platform
