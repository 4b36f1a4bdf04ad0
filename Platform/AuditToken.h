#pragma once
// The facts of one token of a process audit record, whichever source produced it: a recorded
// BSM stream or the live process events. The record loop consumes these in record order.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Audit event numbers of the records that announce a process.
inline constexpr std::uint16_t auditEventFork = 2;
inline constexpr std::uint16_t auditEventExec = 7;
inline constexpr std::uint16_t auditEventExecve = 23;
inline constexpr std::uint16_t auditEventPosixSpawn = 43190;

struct AuditToken {
    enum class Kind { header, argument, subject, execArguments, path, trailer, other };

    Kind kind = Kind::other;
    std::uint16_t eventType = 0;        // header
    std::uint32_t argumentValue = 0;    // argument: the low 32 bits of the value
    std::int32_t subjectPid = -1;       // subject
    std::vector<std::string> arguments; // exec arguments, argument 0 first
    std::string path;                   // path
};

} // namespace platform
