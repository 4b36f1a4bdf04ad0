#include "Platform/SystemCapabilities.h"

#include "Shared/FileContents.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

SystemCapabilities querySystemCapabilities()
{
    SystemCapabilities offered;
    if (utsname system{}; uname(&system) == 0) {
        offered.kernel = std::string(system.sysname) + " " + system.release;
    }
    // The connector lists itself once it runs; without it a process source must load the
    // tracepoint programs, which need the kernel's own type information.
    const auto connectors = readWholeFile("/proc/net/connector", 64 * 1024);
    offered.reportsProcesses = access("/sys/kernel/btf/vmlinux", R_OK) == 0 ||
                               (connectors && connectors->find("cn_proc") != std::string::npos);
    return offered;
}

} // namespace platform
