/*
 * Reads what the kernel reports in /proc about one process. Each function builds on the one
 * before: text is split into fields, the first field gives the state letter, and the wait polls
 * that letter.
 */
#include "tests/support/ProcessState.h"

#include "Shared/FileContents.h"
#include "tests/support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string procFileText(pid_t pid, const char* name)
{
    return readWholeFile("/proc/" + std::to_string(pid) + "/" + name).value_or(std::string());
}

std::vector<std::string> procStatFields(pid_t pid)
{
    const std::string stat = procFileText(pid, "stat");
    // The search runs from the right because the name may itself hold a parenthesis: "7 (a) b) S
    // 1" still gives S and 1.
    const auto nameEnd = stat.rfind(')');
    std::vector<std::string> fields;
    if (nameEnd == std::string::npos) {
        return fields;
    }
    std::istringstream afterName(stat.substr(nameEnd + 1));
    std::string field;
    while (afterName >> field) {
        fields.push_back(field);
    }
    return fields;
}

char processState(pid_t pid)
{
    const std::vector<std::string> fields = procStatFields(pid);
    return fields.empty() ? 0 : fields[0][0];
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
    // A signal can interrupt the wait; without the retry the child could stay a zombie, whose pid
    // still names a process.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child;
}
