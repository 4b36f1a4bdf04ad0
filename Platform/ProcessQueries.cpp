#include "Platform/ProcessQueries.h"

#include "Shared/Logging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view deletedMark = " (deleted)";

std::string procFile(std::int32_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// A target that fills the buffer may have been cut short, and a cut path names another file.
std::optional<std::string> readLink(const std::string& link)
{
    char target[PATH_MAX + 1];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
        // Callers tell a gone process by errno: a target too long must not leave an older one.
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        return std::nullopt;
    }
    return std::string(target, static_cast<std::size_t>(length));
}

// A file named "x (deleted)" is told apart from a deleted "x" by its link count: the
// kernel appends the mark only to an executable that has no name left.
std::string withoutDeletedMark(std::int32_t pid, std::string target)
{
    if (!target.ends_with(deletedMark)) {
        return target;
    }
    struct stat info{};
    if (stat(procFile(pid, "exe").c_str(), &info) == 0 && info.st_nlink == 0) {
        target.resize(target.size() - deletedMark.size());
    }
    return target;
}

// The first element of the command line, made absolute against the working directory.
std::optional<std::string> startedPath(std::int32_t pid)
{
    std::vector<std::string> arguments = getProcessArguments(pid);
    if (arguments.empty() || arguments.front().empty()) {
        return std::nullopt;
    }
    std::string first = std::move(arguments.front());
    if (first.front() == '/') {
        return first;
    }
    const auto cwd = readLink(procFile(pid, "cwd"));
    if (!cwd) {
        return std::nullopt;
    }
    return (cwd->ends_with('/') ? *cwd : *cwd + "/") + first;
}

// The kernel fills a read of the command line as far as it goes, so a short read is its end
// and the usual one costs a single read.
std::optional<std::string> readCommandLine(std::int32_t pid)
{
    const int fd = open(procFile(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer) {
            break;
        }
    }
    close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    return bytes;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value)
{
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && stop == text.data() + text.size();
}

} // namespace

// The name ("(comm)") may hold blanks and parentheses, so fields are counted from the last ")".
std::optional<ProcessStatus> parseProcessStat(std::string_view line)
{
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::array<std::string_view, 22 + 1> fields{}; // by number, counted from 1 as proc(5) does
    std::size_t start = nameEnd + 1;
    for (std::size_t field = 3; field < fields.size(); ++field) {
        start = line.find_first_not_of(" \n", start);
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t end = std::min(line.find_first_of(" \n", start), line.size());
        fields[field] = line.substr(start, end - start);
        start = end;
    }
    ProcessStatus status{};
    // The state is one letter; anything else is a line damaged or made up, not the kernel's.
    if (fields[3].size() != 1 || !std::isalpha(static_cast<unsigned char>(fields[3].front())) ||
        !parseNumber(fields[4], status.parent) || !parseNumber(fields[22], status.startTime)) {
        return std::nullopt;
    }
    status.state = fields[3].front();
    return status;
}

std::optional<std::string> readProcessFileStart(std::int32_t pid, const char* name, std::size_t capacity)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text(capacity, '\0');
    const ssize_t got = read(fd, text.data(), capacity);
    close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

std::optional<ProcessStatus> getProcessStatus(std::int32_t pid)
{
    // Field 22 comes well within this even with the longest name; what is cut off is not read.
    const auto line = readProcessFileStart(pid, "stat", 1024);
    return line ? parseProcessStat(*line) : std::nullopt;
}

std::vector<std::uint32_t> enumerateProcesses()
{
    std::vector<std::uint32_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) {
        logMsg(LOG_ERR, "BRIGHTMOOR ERROR: proc_listpids() failed with " + std::to_string(-errno));
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        std::uint32_t pid = 0;
        const auto [stop, error] = std::from_chars(name, end, pid);
        if (error == std::errc() && stop == end && pid != 0) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

std::optional<std::string> getProcessPath(std::int32_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    if (auto target = readLink(procFile(pid, "exe"))) {
        return withoutDeletedMark(pid, std::move(*target));
    }
    // No such process, or one with no executable left (a zombie, a kernel thread): its command
    // line would be gone or empty too, and a short-lived program is often gone by now.
    if (errno == ENOENT) {
        return std::nullopt;
    }
    return startedPath(pid);
}

std::vector<std::string> getProcessArguments(std::int32_t pid)
{
    if (pid <= 0) {
        return {};
    }
    const auto commandLine = readCommandLine(pid);
    return commandLine ? splitCommandLine(*commandLine) : std::vector<std::string>();
}

std::vector<std::string> splitCommandLine(std::string_view bytes)
{
    // A process that rewrote its arguments may have left the last one without its NUL.
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
        arguments.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::string> getDescriptorPath(int fd)
{
    if (fd < 0) {
        return std::nullopt;
    }
    return readLink("/proc/self/fd/" + std::to_string(fd));
}

std::int32_t getParentID(std::int32_t pid)
{
    const auto status = getProcessStatus(pid);
    return status ? status->parent : -1;
}

std::optional<unsigned long long> getProcessStartTime(std::int32_t pid)
{
    const auto status = getProcessStatus(pid);
    return status ? std::optional(status->startTime) : std::nullopt;
}

std::optional<uid_t> getProcessUid(std::int32_t pid)
{
    // "Uid:" comes in the first few hundred bytes, after the name (at most 64 bytes escaped).
    const auto status = readProcessFileStart(pid, "status", 2048);
    if (!status) {
        return std::nullopt;
    }
    const char* line = std::strstr(status->c_str(), "\nUid:");
    unsigned long uid = 0;
    if (!line || std::sscanf(line + 5, "%lu", &uid) != 1) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

std::optional<std::int32_t> getThreadGroup(std::int32_t tid)
{
    // "Tgid:" comes in the first few hundred bytes, after the name (at most 64 bytes escaped).
    const auto status = readProcessFileStart(tid, "status", 1024);
    const char* line = status ? std::strstr(status->c_str(), "\nTgid:") : nullptr;
    int tgid = 0;
    if (!line || std::sscanf(line + 6, "%d", &tgid) != 1 || tgid <= 0) {
        return std::nullopt;
    }
    return tgid;
}

ProcessIdentity identifyProcess(std::int32_t pid)
{
    return {pid, getProcessStartTime(pid)};
}

std::optional<std::string> getPathOfProcess(const ProcessIdentity& process)
{
    // Looked at after the read: the path is of the process that held the pid all along.
    std::optional<std::string> path = process.startTime ? getProcessPath(process.pid) : std::nullopt;
    return path && identifyProcess(process.pid) == process ? path : std::nullopt;
}

bool processExists(std::int32_t pid)
{
    // Signal 0 checks without sending; a process of another user answers EPERM.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::int32_t ownProcessId()
{
    return getpid();
}

bool runsAsRoot()
{
    return geteuid() == 0;
}

} // namespace platform
