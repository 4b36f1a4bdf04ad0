#pragma once
// Stateless questions about live processes, answered from /proc. Safe on any thread.
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The pids of all live processes (never 0); empty when /proc cannot be listed.
std::vector<std::uint32_t> enumerateProcesses();

// The full path of the process's executable, or none for an unknown pid. A program deleted
// while it runs is reported at the path it had, without the kernel's " (deleted)" mark.
// Where the executable link cannot be read, the path the process was started with is used.
std::optional<std::string> getProcessPath(std::int32_t pid);

// The process's argument vector, as /proc holds it: one entry per NUL-ended piece. Empty when
// the process has none (a kernel thread) or is gone.
std::vector<std::string> getProcessArguments(std::int32_t pid);

// The path that one of this process's open descriptors refers to, as the kernel names it
// (a file deleted since carries its " (deleted)" mark); none when it cannot be told.
std::optional<std::string> getDescriptorPath(int fd);

// The parent's pid; 0 for the first process; -1 when the pid is unknown.
std::int32_t getParentID(std::int32_t pid);

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat); none
// for an unknown pid. A pid and its start time name one process: a later process given the
// same pid started later.
std::optional<unsigned long long> getProcessStartTime(std::int32_t pid);

// What /proc/PID/stat tells of a process, read in one go: fields 3 (state), 4 (parent) and 22
// (start time), the last two as getParentID and getProcessStartTime give them.
struct ProcessStatus {
    char state; // 'R', 'S', 'T' stopped, 't' stopped by a tracer, 'Z', ...
    std::int32_t parent;
    unsigned long long startTime;
};
// None for an unknown pid.
std::optional<ProcessStatus> getProcessStatus(std::int32_t pid);

// The start of /proc/PID/NAME (or of a thread's, by its id) in one read (the kernel writes
// these files whole), at most capacity bytes; none when the process or its file cannot be read.
std::optional<std::string> readProcessFileStart(std::int32_t pid, const char* name, std::size_t capacity);

// The process (thread group) a thread belongs to; none when the thread is gone.
std::optional<std::int32_t> getThreadGroup(std::int32_t tid);

// The real user ID the process runs as (from /proc/PID/status, which a non-dumpable process
// does not hide); none for an unknown pid.
std::optional<uid_t> getProcessUid(std::int32_t pid);

// The text of /proc/PID/stat read back; none when it is not such a line (fields missing, or
// not numbers where numbers belong). Its process name may hold any bytes, ")" included.
std::optional<ProcessStatus> parseProcessStat(std::string_view line);

// The bytes of /proc/PID/cmdline as an argument vector: one entry per NUL-ended piece, a last
// piece without its NUL included.
std::vector<std::string> splitCommandLine(std::string_view bytes);

// One process as it was seen: its pid and the start time of the process that held the pid.
struct ProcessIdentity {
    std::int32_t pid = -1;
    std::optional<unsigned long long> startTime; // none: the process was gone when it was seen
    bool operator==(const ProcessIdentity&) const = default;
};

// The process that holds the pid now.
ProcessIdentity identifyProcess(std::int32_t pid);

// getProcessPath of this very process: none once another holds its pid.
std::optional<std::string> getPathOfProcess(const ProcessIdentity& process);

// True while a process holds the pid, a zombie included, whoever owns it; pid 0 and below
// name no one process and count as none.
bool processExists(std::int32_t pid);

// The calling process's pid.
std::int32_t ownProcessId();

// True when the calling process runs with root's effective user.
bool runsAsRoot();

} // namespace platform
