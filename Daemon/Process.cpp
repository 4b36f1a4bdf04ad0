#include "Daemon/Process.h"

#include "Daemon/ProcMonitor.h"
#include "Platform/ProcessQueries.h"

#include <unistd.h>

namespace {

constexpr std::int32_t initPid = 1;

// Apple's code (unless graylisted), whitelisted, baseline or approved, tested in that order.
bool isTrusted(const Binary& binary)
{
    return (binary.isApple && !binary.isGrayListed) || binary.isWhiteListed || binary.isBaseline ||
           binary.isApproved;
}

std::string describeAncestors(const std::vector<ProcessIdentity>& ancestors)
{
    std::string text = "(";
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(ancestors[i].pid);
    }
    return text + ")";
}

} // namespace

void Process::enumerateAncestors()
{
    std::int32_t current = pid;
    if (ppid != -1) {
        ancestors.push_back(identifyProcess(ppid));
        current = ppid;
    }
    for (;;) {
        const std::int32_t parent = getParentID(current);
        if (parent == -1 || parent == 0 || parent == current) {
            return;
        }
        ancestors.push_back(identifyProcess(parent));
        current = parent;
    }
}

void Process::validateAncestors(const ProcMonitor& monitor)
{
    const std::int32_t daemonPid = getpid();
    for (const ProcessIdentity& identity : ancestors) {
        if (identity.pid == initPid || identity.pid == daemonPid) {
            continue;
        }
        // A record left from an earlier process of that pid is not this ancestor's.
        ProcessPtr ancestor = monitor.findProcess(identity.pid);
        if (!ancestor || !ancestor->binary || ancestor->startTime != identity.startTime) {
            continue;
        }
        if (!isTrusted(*ancestor->binary)) {
            untrustedAncestor = std::move(ancestor);
            return;
        }
    }
}

void Process::recordEncryptedFile(const std::string& filePath, Clock::time_point now)
{
    std::lock_guard guard(encryptedFilesLock);
    encryptedFiles[filePath] = now;
}

void Process::refreshEncrytedFiles(Clock::time_point now)
{
    std::lock_guard guard(encryptedFilesLock);
    std::erase_if(encryptedFiles, [&](const auto& entry) { return now - entry.second > encryptedFilesWindow; });
}

bool Process::hitEncryptedTheshold(Clock::time_point now)
{
    refreshEncrytedFiles(now);
    std::lock_guard guard(encryptedFilesLock);
    return encryptedFiles.size() > 1;
}

std::vector<std::string> Process::encryptedFilePaths() const
{
    std::lock_guard guard(encryptedFilesLock);
    std::vector<std::string> paths;
    paths.reserve(encryptedFiles.size());
    for (const auto& entry : encryptedFiles) {
        paths.push_back(entry.first);
    }
    return paths;
}

void Process::clearEncryptedFiles()
{
    std::lock_guard guard(encryptedFilesLock);
    encryptedFiles.clear();
}

std::string Process::description() const
{
    return "pid=" + std::to_string(pid) + ", path=" + (path.empty() ? "(null)" : path) +
           ", ancestors=" + describeAncestors(ancestors) +
           ", untrusted ancestor=" + (untrustedAncestor ? untrustedAncestor->description() : "(null)") + " ";
}
