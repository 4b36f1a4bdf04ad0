#include "tests/support/ProcessState.h"

#include "Shared/FileContents.h"
#include "tests/support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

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
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(deadlineSeconds));
    return eventually([&] { return processState(pid) == wanted; }, limit);
}

pid_t pidOfEndedProcess()
{
    const pid_t child = fork();
    if (child < 0) {
        std::abort();
    }
    if (child == 0) {
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child;
}
