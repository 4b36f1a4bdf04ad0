#include "tests/support/ProcessState.h"

#include "Shared/FileContents.h"
#include "tests/support/Eventually.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

std::string describeSession(pid_t session)
{
    std::ostringstream out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::atoi(name.c_str());
        const std::vector<std::string> fields = procStatFields(pid);
        if (fields.size() < 4 || std::atoi(fields[3].c_str()) != session) {
            continue;
        }
        out << pid << " " << procFileText(pid, "comm").substr(0, procFileText(pid, "comm").find('\n')) << " state " << fields[0] << " parent "
            << fields[1];
        if (fields[0] == "Z" && fields.size() > 49) {
            out << " exit status " << fields.back(); // as waitpid would give it
        }
        out << "\n";
        for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", error)) {
            const auto text = [&](const char* file) {
                return readWholeFile((task.path() / file).string()).value_or(std::string());
            };
            out << "  thread " << task.path().filename().string() << " wchan " << text("wchan") << " syscall "
                << text("syscall") << text("stack");
        }
    }
    return out.str();
}
