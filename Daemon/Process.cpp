#include "Daemon/Process.h"

#include "Daemon/TrustPolicy.h"
#include "Daemon/WorkPool.h"
#include "Platform/ProcessQueries.h"
#include "Shared/Logging.h"

namespace {

constexpr std::int32_t initPid = 1;

std::string describeAncestors(const std::vector<platform::ProcessIdentity>& ancestors)
{
    std::string text = "(";
    for (std::size_t i = 0; i < ancestors.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(ancestors[i].pid);
    }
    return text + ")";
}

} // namespace

void Process::enumerateAncestors(const ProcessTableLookup& table)
{
    if (const ProcessPtr earlier = table.find(pid);
        earlier && earlier.get() != this && startTime && earlier->startTime == startTime) {
        ppid = earlier->ppid;
        parentRecord = earlier->parentRecord;
        ancestors.insert(ancestors.end(), earlier->ancestors.begin(), earlier->ancestors.end());
        return;
    }
    if (ppid == -1) {
        const auto own = platform::getProcessStatus(pid);
        walkAncestorsAbove(pid, own ? own->parent : -1);
        return;
    }
    std::optional<platform::ProcessStatus> parentStatus;
    if (!parentStartTime) {
        parentStatus = platform::getProcessStatus(ppid);
    }
    const platform::ProcessIdentity parent{
        ppid, parentStartTime ? parentStartTime : parentStatus ? std::optional(parentStatus->startTime) : std::nullopt};
    ancestors.push_back(parent);
    // The parent's record holds the chain above it, found when the parent began; a record left
    // by an earlier holder of its pid does not.
    if (ProcessPtr record = table.find(ppid);
        record && record.get() != this && parent.startTime && record->startTime == parent.startTime) {
        ancestors.insert(ancestors.end(), record->ancestors.begin(), record->ancestors.end());
        parentRecord = std::move(record);
        return;
    }
    if (parentStartTime) {
        // Only while the pid still names that parent does its status lead further up.
        if (const auto status = platform::getProcessStatus(ppid); status && status->startTime == *parentStartTime) {
            parentStatus = status;
        }
    }
    walkAncestorsAbove(ppid, parentStatus ? parentStatus->parent : -1);
}

void Process::inheritFrom(const ProcessPtr& parent)
{
    ppid = parent->pid;
    ancestors.clear();
    ancestors.push_back(parent->identity());
    ancestors.insert(ancestors.end(), parent->ancestors.begin(), parent->ancestors.end());
    parentRecord = parent;
    executableFile = parent->executableFile;
    path = parent->path;
    if (arguments.empty()) {
        arguments = parent->arguments;
    }
}

void Process::walkAncestorsAbove(std::int32_t current, std::int32_t parent)
{
    // One read of each ancestor gives its start time and the next parent up.
    while (parent != -1 && parent != 0 && parent != current) {
        const auto status = platform::getProcessStatus(parent);
        ancestors.push_back({parent, status ? std::optional(status->startTime) : std::nullopt});
        current = parent;
        parent = status ? status->parent : -1;
    }
}

void Process::validateAncestors(const ProcessTableLookup& table, bool waitForPending)
{
    const std::int32_t daemonPid = table.daemonPid;
    for (const platform::ProcessIdentity& identity : ancestors) {
        if (identity.pid == initPid || identity.pid == daemonPid) {
            continue;
        }
        // The parent through its own record, kept whatever became of it; the others from the
        // table, where a record left from an earlier process of that pid is not this ancestor's.
        ProcessPtr ancestor = parentRecord && parentRecord->identity() == identity ? parentRecord
                                                                                   : table.find(identity.pid);
        if (!ancestor || ancestor->startTime != identity.startTime) {
            continue;
        }
        if (ancestor->isClassificationPending()) {
            const WorkPool::BlockingScope waiting;
            if (!ancestor->waitForClassification(waitForPending ? Clock::now() + classificationWait : Clock::now())) {
                logMsg(LOG_ERR, "classification of " + std::to_string(identity.pid) + " (" + ancestor->path +
                                    ") still pending, so it counts as untrusted ancestor of " + std::to_string(pid));
                untrustedAncestor = std::move(ancestor);
                return;
            }
        }
        const BinaryPtr ancestorBinary = ancestor->binary;
        if (!ancestorBinary) {
            continue;
        }
        if (!trust_policy::trustsAncestor(ancestorBinary.get())) {
            untrustedAncestor = std::move(ancestor);
            return;
        }
        // A trusted ancestor carries the untrusted one that started it, found when it began: so
        // a chain cut since (the untrusted program gone, a process handed on to init) still
        // leads there, and no further walk is needed.
        if (ProcessPtr inherited = ancestor->untrustedAncestor) {
            untrustedAncestor = std::move(inherited);
            return;
        }
    }
}

bool Process::execedFromUntrustedAncestor() const
{
    const ProcessPtr ancestor = untrustedAncestor;
    return ancestor && ancestor.get() != this && ancestor->identity() == identity();
}

bool Process::isClassificationPending() const
{
    return classificationPending.load();
}

bool Process::waitForClassification(Clock::time_point deadline) const
{
    std::unique_lock guard(classificationLock);
    return classificationEnded.wait_until(guard, deadline, [this] { return !classificationPending; });
}

void Process::beginClassification()
{
    std::lock_guard guard(classificationLock);
    classificationPending = true;
}

void Process::endClassification()
{
    {
        std::lock_guard guard(classificationLock);
        classificationPending = false;
    }
    classificationEnded.notify_all();
}

void Process::recordEncryptedFile(const std::string& filePath, const std::optional<platform::FileOnDevice>& file,
                                  Clock::time_point now)
{
    encryptedFiles.record(filePath, file, now);
}

void Process::refreshEncrytedFiles(Clock::time_point now)
{
    encryptedFiles.refresh(now);
}

bool Process::hitEncryptedTheshold(Clock::time_point now)
{
    return encryptedFiles.hitThreshold(now);
}

std::vector<std::string> Process::encryptedFilePaths() const
{
    return encryptedFiles.paths();
}

bool Process::hasCountedFiles(Clock::time_point now)
{
    encryptedFiles.refresh(now);
    return !encryptedFiles.paths().empty();
}

void Process::clearEncryptedFiles()
{
    encryptedFiles.clear();
}

std::string Process::description() const
{
    return "pid=" + std::to_string(pid) + ", path=" + (path.empty() ? "(null)" : path) +
           ", ancestors=" + describeAncestors(ancestors) +
           ", untrusted ancestor=" + (untrustedAncestor ? untrustedAncestor->description() : "(null)") + " ";
}

std::shared_ptr<Process> Process::newestRecord()
{
    std::shared_ptr<Process> newest = shared_from_this();
    while (std::shared_ptr<Process> next = newest->execRecord) {
        newest = std::move(next);
    }
    return newest;
}

void Process::supersedeBy(const std::shared_ptr<Process>& exec)
{
    exec->encryptedFiles.takeOver(encryptedFiles);
    execRecord = exec;
}
