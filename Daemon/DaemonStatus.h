#pragma once
// The daemon's status, kept in a file under /run for tidewall-status: which daemon wrote it
// and when, who is at the console, how many processes and executables it knows, how many
// alerts wait for an answer, and its counters. Readable by all (nothing in it is secret),
// replaced whole every few seconds.
#include "Daemon/DaemonCounters.h"
#include "Platform/ProcessQueries.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DaemonStatus {
    platform::ProcessIdentity daemon;      // the daemon that wrote it
    std::int64_t writtenAt = 0;  // seconds since the epoch
    std::optional<std::string> consoleUser;
    bool watchingFiles = true;   // false once file writes turned out not to be watchable
    std::int64_t pausedUntil = 0; // while root paused protection: when it comes back (seconds since the epoch)
    bool questionsReachUser = true; // false while the latest question about an offender could not be put
    std::uint64_t processesKnown = 0;
    std::uint64_t binariesKnown = 0;
    std::uint64_t pendingAlerts = 0;
    // How the originals of the console user's documents are kept before an unproven writer
    // changes them ("before each change", or at the opens that could change them); empty while
    // they are not. With how many were kept, and how many changes went through unkept.
    std::string documentGuard;
    std::uint64_t originalsKept = 0;
    std::uint64_t changesUnkept = 0;
    // The store of kept originals: how many it holds, their bytes, and the bytes it may hold.
    std::uint64_t keptNow = 0;
    std::uint64_t keptBytes = 0;
    std::uint64_t keptLimit = 0;
    CounterValues counters{};
    bool operator==(const DaemonStatus&) const = default;
};

// Whether the daemon protects the machine now, and why not, in words: for `systemctl status`,
// the log and tidewall-status.
// It analyses only while file writes are watched, protection is not paused and someone is at
// the console; an offender it stops is only stopped, not asked about, while no question reaches
// the console user.
bool isProtecting(const DaemonStatus& status);
std::string protectionSummary(const DaemonStatus& status);

// A status read back, or why there is none, in words for the person who asked.
struct StatusReading {
    std::optional<DaemonStatus> status;
    std::string error;
};

class StatusFile {
public:
    // How often the daemon renews the file.
    static constexpr std::chrono::seconds renewalInterval{5};

    // "/run/com.brightmoor.tidewall/status.json", under rootPrefix ("" for the machine itself).
    static std::string pathUnder(std::string_view rootPrefix);

    explicit StatusFile(std::string path);

    // Replaces the file (its folder made root's alone when missing); false with errno set on
    // failure. The caller logs it: renewed every few seconds, a lasting failure is worth one line.
    bool save(const DaemonStatus& status) const;
    // The status, or an error: no file (no daemon has run since the machine started), a file
    // that cannot be read, or one that is damaged (not the whole document, or a field missing
    // or of the wrong kind).
    StatusReading load() const;
    // The status a file's text holds, or why it is damaged; path names the file in the error.
    static StatusReading parse(std::string_view text, const std::string& path);

    const std::string path;
};
