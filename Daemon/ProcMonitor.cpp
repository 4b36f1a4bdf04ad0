#include "Daemon/ProcMonitor.h"

ProcessPtr ProcMonitor::findProcess(std::int32_t pid) const
{
    std::lock_guard guard(processesLock);
    const auto found = processes.find(pid);
    return found == processes.end() ? nullptr : found->second;
}

void ProcMonitor::publishProcess(const ProcessPtr& process)
{
    std::lock_guard guard(processesLock);
    processes[process->pid] = process;
}
