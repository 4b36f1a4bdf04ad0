#pragma once
// The process record loop of recorded audit streams (tidewall-replay, the fuzz target):
// consumes the tokens of process audit records and hands each finished record on; the live
// sources hand the process table events of their own (platform::ProcessEvent). One loop per
// stream; it keeps the last fork across records so that an exec whose process is already gone
// still gets its parent.
#include "Platform/AuditToken.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What one record announced: a process with its parent, executable and arguments.
struct AuditRecord {
    std::uint16_t type = 0;
    std::int32_t pid = -1;
    std::int32_t ppid = -1;
    std::optional<std::string> path;
    std::vector<std::string> arguments;

    bool operator==(const AuditRecord&) const = default;
};

// The process queries the loop asks while it builds a record; a recorded stream is read as if
// its processes were gone.
struct ProcessLookups {
    std::function<std::optional<std::string>(std::int32_t pid)> processPath;
    std::function<std::int32_t(std::int32_t pid)> parentID;
};

class AuditRecordLoop {
public:
    using RecordHandler = std::function<void(AuditRecord&&)>;

    AuditRecordLoop(ProcessLookups lookups, RecordHandler finished);

    // True exactly for the records that announce a process: fork, exec, execve, posix_spawn.
    static bool shouldProcessRecord(std::uint16_t type);

    // Hands the loop the next token of the current record. False means the record is of no
    // interest and has been dropped: the caller skips the rest of it.
    bool consume(const platform::AuditToken& token);

    // The record ended without a trailer or a token could not be read: drop what was begun.
    void dropRecord();

    // Hands the loop one whole record, in order, as a live source delivers it.
    void consumeRecord(const std::vector<platform::AuditToken>& record);

private:
    void finish(AuditRecord&& record);

    struct Fork {
        std::int32_t pid;
        std::int32_t ppid;
    };

    ProcessLookups lookups_;
    RecordHandler finished_;
    std::optional<AuditRecord> current_;
    std::optional<Fork> lastFork_;
};
