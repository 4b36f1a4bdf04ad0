#pragma once
// Names the author of a write: the program the daemon can hold answerable for it. An untrusted
// writer is its own author (held with the job that runs it), or its untrusted ancestor is. For a writer that is trusted, the
// process queries are made only now (a replacement of a document tested unreadable): a process
// tracing it, a library it was started with (preloaded, audited, or mapped executable from a
// file no package lists or from memory), else the nearest ancestor that a job runner (cron, at,
// a service manager, a terminal, the first process) started. A job runner itself is never
// stopped for its job.
//
// Locks: none of its own; the process table is asked through its own lock.
#include "Daemon/OutcomeDetector.h"
#include "Daemon/Process.h"
#include "Platform/ProcessInfluence.h"

#include <functional>
#include <string>
#include <vector>

class AuthorFinder {
public:
    // What it asks of the host and of the daemon's records; each has the live default.
    struct Queries {
        // The record of the process, when the table holds that very process.
        std::function<ProcessPtr(const platform::ProcessIdentity&)> recordOf;
        std::function<std::optional<std::int32_t>(std::int32_t)> tracerOf = platform::getTracerPid;
        std::function<std::vector<std::string>(std::int32_t)> preloadedLibraries = platform::getPreloadedLibraries;
        std::function<std::vector<platform::ExecutableMapping>(std::int32_t)> executableMappings =
            platform::getExecutableMappings;
        // Whether a package lists this very file (at that path, that device and inode).
        std::function<bool(const std::string& path, const std::optional<platform::FileOnDevice>& file)> isPackaged;
        std::function<platform::ProcessIdentity(std::int32_t)> identify = platform::identifyProcess;
        // The program file of that very process, asked for an author the table has no record of
        // yet (its notices come late on a busy machine).
        std::function<std::optional<std::string>(const platform::ProcessIdentity&)> pathOf = platform::getPathOfProcess;
        std::int32_t ownPid = -1; // the daemon, never stopped
    };

    explicit AuthorFinder(Queries queries);

    Author authorOf(const ProcessPtr& writer) const;

    // Whether the process (its record's executable) is one that starts jobs for others.
    bool isJobRunner(const platform::ProcessIdentity& process) const;

    // Whether the writer is one the daemon's own rules trust (they never test its files).
    static bool isTrustedWriter(const Process& writer);

    // Whether something besides its own program makes the writer do what it does: a process
    // tracing it, or a library it was told to load or maps from a file no package lists. Such a
    // writer is the one its author drives, however trusted its program is.
    bool isDrivenByOthers(const Process& writer) const;

private:
    Author nameAuthor(const ProcessPtr& writer) const;
    // The author that process is, named by its record, or by the program the system says it
    // runs when the table holds no record yet; only a record can make it approvable.
    Author processAuthor(const platform::ProcessIdentity& process, std::vector<platform::ProcessIdentity> chain,
                         const ProcessPtr& record) const;
    Author untrustedAuthor(const ProcessPtr& writer) const;
    // The writer and its ancestors up to the nearest one a job runner started.
    std::vector<platform::ProcessIdentity> chainToJob(const Process& writer) const;
    std::optional<std::string> foreignLibrary(std::int32_t pid) const;
    bool isStoppable(const platform::ProcessIdentity& process) const;

    Queries queries;
};
