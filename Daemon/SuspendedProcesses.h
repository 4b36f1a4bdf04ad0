#pragma once
// The offenders suspended while their alerts wait for an answer, kept in a file under /run, so
// that a daemon that ended meanwhile (and was started again) asks about them again instead of
// leaving them stopped for good. The file is root's alone and is replaced whole at each change.
#include "Platform/ProcessQueries.h"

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
    // "/run/com.brightmoor.tidewall/suspendedProcesses.json", under rootPrefix.
    static std::string pathUnder(std::string_view rootPrefix);

    explicit SuspendedProcesses(std::string path);

    // The offenders the file lists; none when it is missing. A damaged file is logged and
    // counts as empty.
    std::vector<SuspendedOffender> load() const;
    // Replaces the file (its folder made when missing, only root may change it); false, logged, on failure.
    bool save(const std::vector<SuspendedOffender>& offenders) const;

    const std::string path;
};
