#pragma once
// Counts, per console user, the user's documents that were replaced by unreadable content,
// whoever replaced them: a short window (two documents in five seconds) and a long one (five in
// ten minutes). When either holds its count, the offence names the author of the replacement
// that crossed, every process to stop for the replacements in that window, and the documents.
// Creating a new file is never a replacement; what counts as one is decided before this.
//
// Locks: stateLock only, held for one count or one settlement; nothing is called under it.
#include "Daemon/Binary.h"
#include "Daemon/Process.h"
#include "Platform/EventFile.h"
#include "Platform/ProcessQueries.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Who is answerable for a replacement, as far as the daemon can tell.
struct Author {
    std::string name;                  // what the alert calls it: "X is ...'ing files!"
    std::string path;                  // its executable, script or library
    platform::ProcessIdentity process; // the process shown; pid -1 for a library alone
    // The writer and the processes between it and the author, the author included; never a job
    // runner, the first process or the daemon.
    std::vector<platform::ProcessIdentity> toStop;
    // What an "Allow" approves: the author's own untrusted executable or script; null when the
    // author is a packaged tool, a shell or an interpreter, which is never approved.
    BinaryPtr approvable;
    // Which author it is, across its replacements: the approvable file's identity, else the
    // process.
    std::string key;
    ProcessPtr writer; // whose write it was
};

struct Replacement {
    std::string path;                               // the document, as named when it was replaced
    std::optional<platform::FileOnDevice> document; // the document's file, when known
    Author author;
};

struct Offence {
    Author author;                                  // of the replacement that crossed
    std::vector<platform::ProcessIdentity> toStop;  // of every replacement in the window, each once
    std::vector<std::string> documents;             // in the order they were replaced
    bool longWindow = false;                        // crossed the long window, not the short one
};

class OutcomeDetector {
public:
    using Clock = std::chrono::steady_clock;
    struct Window {
        std::chrono::seconds length;
        std::size_t documents;
    };
    static constexpr Window shortWindow{std::chrono::seconds(5), 2};
    static constexpr Window longWindow{std::chrono::minutes(10), 5};

    // Counts a replaced document of the user (a document replaced again under its name counts
    // once); the
    // offence once a window holds its count. The window's documents are then settled: they do
    // not count towards a later offence. Replacements by an allowed author do not count.
    std::optional<Offence> count(std::uint32_t user, Replacement replacement, Clock::time_point now = Clock::now());

    // "Allow": the author's replacements no longer count.
    void allow(const std::string& authorKey);
    bool isAllowed(const std::string& authorKey) const;

private:
    struct Counted {
        Replacement replacement;
        Clock::time_point at;
    };
    mutable std::mutex stateLock;
    std::map<std::uint32_t, std::deque<Counted>> replaced; // per user, oldest first, within the long window
    std::set<std::string> allowedAuthors;
};
