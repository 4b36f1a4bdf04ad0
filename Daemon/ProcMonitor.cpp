#include "Daemon/ProcMonitor.h"

#include "Platform/BundleReader.h"
#include "Platform/ProcessQueries.h"
#include "Shared/Logging.h"
#include "Shared/SystemHelpers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

ProcessLookups liveLookups()
{
    return {getProcessPath, getParentID};
}

ProcessPtr processFrom(AuditRecord&& record)
{
    auto process = std::make_shared<Process>();
    process->type = record.type;
    process->pid = record.pid;
    process->ppid = record.ppid;
    process->path = record.path.value_or(std::string());
    process->arguments = std::move(record.arguments);
    return process;
}

bool isGone(std::int32_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

ProcMonitor::ProcMonitor(BinaryFactory makeBinary_, std::function<Clock::time_point()> now_)
    : makeBinary(std::move(makeBinary_)), now(std::move(now_))
{
}

ProcMonitor::~ProcMonitor()
{
    stopping = true;
    liveEvents.stop();
}

bool ProcMonitor::usesLiveSource()
{
    const auto version = getOSVersion();
    return version && version->minorVersion >= 12 && version->bugfixVersion >= 4;
}

void ProcMonitor::start()
{
    pool.submit([this] { enumerateRunningProcesses(); });
    if (usesLiveSource()) {
        pool.submit([this] { monitor(); });
    } else {
        setupAppMonitoring();
    }
}

void ProcMonitor::monitor()
{
    if (!liveEvents.open()) {
        return;
    }
    AuditRecordLoop loop(liveLookups(), [this](AuditRecord&& record) { handleNewProcess(processFrom(std::move(record))); });
    while (liveEvents.read([&loop](const std::vector<platform::AuditToken>& record) { loop.consumeRecord(record); })) {
    }
}

void ProcMonitor::handleNewProcess(const ProcessPtr& process)
{
    if (process->pid == -1 || process->path.empty()) {
        return;
    }
    if (!process->startTime) {
        process->startTime = getProcessStartTime(process->pid);
    }
    if (process->ppid == -1) {
        process->ppid = getParentID(process->pid);
    }
    process->enumerateAncestors();

    process->binary = binaryFor(process->path);
    if (!process->binary) {
        return;
    }

    if (process->binary->isApple) {
        process->validateAncestors(*this);
    }
    publishProcess(process);
}

void ProcMonitor::enumerateRunningProcesses()
{
    const auto pids = enumerateProcesses();
    if (pids.empty()) {
        logMsg(LOG_ERR, "failed to enumerate running processes");
        return;
    }
    for (const std::uint32_t pid : pids) {
        if (stopping) {
            return;
        }
        auto path = getProcessPath(static_cast<std::int32_t>(pid));
        if (!path) {
            continue;
        }
        auto process = std::make_shared<Process>();
        process->pid = static_cast<std::int32_t>(pid);
        process->path = std::move(*path);
        handleNewProcess(process);
    }
    logMsg(LOG_DEBUG, "running processes listed (" + std::to_string(pids.size()) + ")");
}

void ProcMonitor::setupAppMonitoring()
{
    logMsg(LOG_ERR, "application launch notices are not available on this system");
}

void ProcMonitor::appLaunched(std::int32_t pid, const std::string& applicationPath)
{
    auto process = std::make_shared<Process>();
    process->pid = pid;
    if (const auto bundle = platform::BundleReader::open(applicationPath)) {
        process->path = bundle->executablePath().value_or(std::string());
    }
    if (!process->path.empty()) {
        handleNewProcess(process);
    }
}

ProcessPtr ProcMonitor::findProcess(std::int32_t pid) const
{
    std::lock_guard guard(processesLock);
    const auto found = processes.find(pid);
    return found == processes.end() ? nullptr : found->second.process;
}

void ProcMonitor::publishProcess(const ProcessPtr& process)
{
    std::lock_guard guard(processesLock);
    processes[process->pid] = Entry{process, now()};
    if (processes.size() >= nextPruneAt) {
        pruneProcesses();
    }
}

void ProcMonitor::pruneProcesses()
{
    const auto madeBefore = now() - recordLifetime;
    std::erase_if(processes, [&](const auto& item) {
        return item.second.published <= madeBefore && isGone(item.first);
    });
    // The next pass waits until the table has doubled, so the probes cost a constant per
    // record even when more than the threshold stay alive.
    nextPruneAt = std::max(pruneThreshold, 2 * processes.size());
}

BinaryPtr ProcMonitor::findBinary(const std::string& path) const
{
    std::lock_guard guard(binariesLock);
    const auto found = binaries.find(path);
    return found == binaries.end() ? nullptr : found->second;
}

BinaryPtr ProcMonitor::binaryFor(const std::string& path)
{
    BinaryPtr binary = findBinary(path);
    if (!binary) {
        if (!(binary = makeBinary(path))) {
            return nullptr;
        }
        // Every process of one executable shares one record: when another thread cached one
        // meanwhile, that one is used, so an approval reaches them all.
        std::lock_guard guard(binariesLock);
        binary = binaries.try_emplace(path, binary).first->second;
    }
    return binary;
}

std::size_t ProcMonitor::processCount() const
{
    std::lock_guard guard(processesLock);
    return processes.size();
}
