#pragma once
// The offenders suspended while their alerts wait for an answer, kept in two files (one in the
// daemon directory, a copy under /run), so that a daemon that ended meanwhile (and was started
// again), or the uninstaller, finds them instead of leaving them stopped for good, even when
// one of the two disks is full. Each file is root's alone and is replaced whole at each change.
#include "Platform/ProcessQueries.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SuspendedOffender {
    platform::ProcessIdentity process;              // the process whose event crossed the threshold
    std::vector<platform::ProcessIdentity> family;  // a family's chain up to its untrusted ancestor; empty otherwise
    std::vector<std::string> files;       // what its alert lists
    bool operator==(const SuspendedOffender&) const = default;
};

class SuspendedProcesses {
public:
    // "suspendedProcesses.json" in the daemon directory and in
    // "/run/com.brightmoor.tidewall", under rootPrefix.
    static std::vector<std::string> pathsUnder(std::string_view rootPrefix);
    // Room for more than 5,000 offenders listed with two files of the longest path written
    // out in escapes (48 KiB each), and for over a million with ordinary names: a list the
    // daemon wrote is never too large to be read back. Only damage makes a file larger.
    static constexpr std::size_t sizeLimit = 256u << 20;

    explicit SuspendedProcesses(std::vector<std::string> paths);
    explicit SuspendedProcesses(std::string path) : SuspendedProcesses(std::vector<std::string>{std::move(path)}) {}

    // The offenders the files list together (each one once); none when they are missing. A
    // damaged or oversized file is moved aside to NAME.corrupt-<UTC time> (logged), never
    // overwritten, and lists nothing.
    std::vector<SuspendedOffender> load() const;
    // The offenders a file's text lists; none, with the cause in error, when it is damaged
    // (not the whole document, a field missing or of the wrong kind, a number out of range).
    static std::optional<std::vector<SuspendedOffender>> parse(std::string_view text, std::string& error);
    // Replaces each file (the last one's folder, the one under /run, made root's alone when
    // missing; the others are only written where their folder exists); true when at least one
    // was written. Each failure is logged.
    bool save(const std::vector<SuspendedOffender>& offenders) const;

    // Whether the process is still that very one (pid and start time) and stopped.
    static bool isStillStopped(const platform::ProcessIdentity& identity);
    // Resumes every listed process that is still that very one and stopped, each with a line
    // in the log saying so; those lines, one for each process resumed.
    std::vector<std::string> resumeAll() const;

    const std::vector<std::string> paths;
};
