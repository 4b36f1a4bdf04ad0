#pragma once
// What the running system offers the daemon, asked of it once at start: the kernel that runs,
// and whether it reports new processes as they start.
#include <string>

namespace platform {

struct SystemCapabilities {
    // The kernel as it names itself ("Linux 6.1.0-18-amd64"); "unknown" when it does not say.
    std::string kernel = "unknown";
    // The kernel tells of each fork and exec as it happens: its type information for the
    // tracepoint programs is there, or its process connector is, in this network namespace.
    bool reportsProcesses = false;
};

SystemCapabilities querySystemCapabilities();

} // namespace platform
