/*
 * Measures a process from its /proc files. CPU time is a running total, so idleness is found by
 * comparing successive samples of it.
 */
#include "tests/support/ProcessUsage.h"

#include "tests/support/ProcessState.h"

#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

double processCpuSeconds(pid_t pid)
{
    const std::vector<std::string> fields = procStatFields(pid);
    // Index 12 is read below, so 13 fields are needed; a gone process has none.
    if (fields.size() <= 12) {
        return 0;
    }
    // The fields count clock ticks: 150 and 50 at 100 ticks a second give 2.0.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcessUsage processUsage(pid_t pid)
{
    ProcessUsage usage;
    usage.cpuSeconds = processCpuSeconds(pid);
    std::istringstream status(procFileText(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The kernel writes kB, so 20480 becomes 20 MiB.
            usage.residentMiB = std::stod(line.substr(6)) / 1024;
        }
    }
    return usage;
}

void waitUntilIdle(pid_t pid, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    double before = processCpuSeconds(pid);
    int quietSamples = 0;
    while (quietSamples < 3 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = processCpuSeconds(pid);
        // Any change starts the count over. A gone process reads 0 each time and so passes as
        // idle.
        quietSamples = now == before ? quietSamples + 1 : 0;
        before = now;
    }
}
