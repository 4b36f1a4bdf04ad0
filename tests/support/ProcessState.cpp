#include "tests/support/ProcessState.h"

#include "Shared/FileContents.h"

#include <chrono>
#include <thread>

std::string procFileText(pid_t pid, const char* name)
{
    return readWholeFile("/proc/" + std::to_string(pid) + "/" + name).value_or(std::string());
}

char processState(pid_t pid)
{
    const std::string stat = procFileText(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return 0;
    }
    return stat[close + 2];
}

bool waitForProcessState(pid_t pid, char wanted, double deadlineSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    while (processState(pid) != wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
