#include "tests/support/ProcessUsage.h"

#include "tests/support/ProcessState.h"

#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

ProcessUsage processUsage(pid_t pid)
{
    ProcessUsage usage;
    const std::vector<std::string> fields = procStatFields(pid);
    if (fields.size() > 12) {
        usage.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(procFileText(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            usage.residentMiB = std::stod(line.substr(6)) / 1024;
        }
    }
    return usage;
}

void waitUntilIdle(pid_t pid, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    double before = processUsage(pid).cpuSeconds;
    int quietSamples = 0;
    while (quietSamples < 3 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = processUsage(pid).cpuSeconds;
        quietSamples = now == before ? quietSamples + 1 : 0;
        before = now;
    }
}
