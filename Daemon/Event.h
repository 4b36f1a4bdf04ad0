#pragma once
// One file event on its way through the analysis.
#include "Daemon/Process.h"

#include <cstdint>
#include <memory>
#include <string>

class Event {
public:
    // fsEventType is the first field of the kernel's record: the event-type code as written.
    Event(std::string filePath, ProcessPtr fsProcess, std::uint16_t fsEventType);

    // "(process) binary -> path (flags: n)", for diagnostics.
    std::string description() const;

    std::uint16_t flags; // kept for diagnostics; no decision reads it
    std::string filePath;
    ProcessPtr process;
    // Set by the analysis job that owns the event when the untrusted ancestor, not the
    // process, crossed its threshold; read later by the same job.
    bool ancestorTriggered = false;
};

using EventPtr = std::shared_ptr<Event>;
