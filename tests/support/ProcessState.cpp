#include "tests/support/ProcessState.h"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

std::string procFileText(pid_t pid, const char* name)
{
    // Plain reads: a stream would throw when the process ends while its file is read.
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return got < 0 ? std::string() : text;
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
