#pragma once
// The daemon's register of processes: the process table, pid to the latest published record.
#include "Daemon/Process.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

class ProcMonitor {
public:
    // The record published for the pid, or null.
    ProcessPtr findProcess(std::int32_t pid) const;

    // Makes a complete record visible to every thread, replacing any earlier one for its pid.
    void publishProcess(const ProcessPtr& process);

private:
    mutable std::recursive_mutex processesLock;
    std::unordered_map<std::int32_t, ProcessPtr> processes;
};
