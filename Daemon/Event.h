#pragma once
// One file event on its way through the analysis.
#include "Daemon/Process.h"
#include "Platform/EventFile.h"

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
    // The file's path, or "(device M:N, inode I)" for a live file whose path could not be given.
    std::string filePath;
    // The file that was written, held open from the kernel's event until the content test
    // (then closed); none for a recorded record, whose path is all there is.
    platform::EventFile file;
    ProcessPtr process;
    // Set by the analysis job that owns the event when the untrusted ancestor, not the
    // process, crossed its threshold; read later by the same job.
    bool ancestorTriggered = false;
    // Set the same way when neither did and the process's untrusted executable, counted
    // across all its processes, crossed its threshold.
    bool executableTriggered = false;
};

using EventPtr = std::shared_ptr<Event>;
