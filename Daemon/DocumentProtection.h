#pragma once
// Keeps the original of each of the console user's documents before an unproven writer first
// changes it: their folders are guarded (and guarded anew when someone else comes to the
// console), each change waits while the writer is judged and, when it is unproven, while its
// original is kept, and every change is let through within the guard's bound, kept or not.
#include "Daemon/DaemonServices.h"
#include "Daemon/Process.h"
#include "Platform/DocumentGuard.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DocumentProtection {
public:
    using Clock = platform::DocumentGuard::Clock;
    // Keeps the document's original (read only through its descriptor) before the writer
    // changes it; false when it could not, or not by the deadline.
    using KeepOriginal = std::function<bool(const platform::EventFile& original, const platform::ProcessIdentity& writer,
                                            Clock::time_point deadline)>;
    // keepName keeps a document such a writer opened without changing it from being freed by a
    // removal or a rename over it.
    // Whether the writer's changes need the original kept first.
    using NeedsOriginal = std::function<bool(const platform::ProcessIdentity& writer)>;

    DocumentProtection(const DaemonServices& services, NeedsOriginal needsOriginal, KeepOriginal keep, KeepOriginal keepName,
                       std::vector<std::string> administratorFolders,
                       platform::DocumentGuard::Options options = {});
    // The daemon's: writers judged by its process table and its watch of documents
    // (UnprovenWriters), originals kept in its store of kept originals, for the writer as its
    // record knows it.
    DocumentProtection(const DaemonServices& services, std::vector<std::string> administratorFolders);

    // Starts the guard and guards the console user's folders now; false (logged) when documents
    // cannot be guarded at all.
    bool start();
    // Guards the folders of whoever is at the console now, when that changed; nobody's while
    // nobody is there. Cheap when nothing changed.
    void followConsoleUser();

    // The table's record to judge the pid's writes by; null while it would mislead: a record of
    // the image the pid ran before an exec the table has not read yet, or one whose parent the
    // table holds only as such an earlier image, or not at all yet (the fork and exec of a
    // just-started script come in one batch after its child's first open): a packaged child of
    // that script would pass for trusted.
    static ProcessPtr recordToJudge(const std::shared_ptr<ProcMonitor>& table, std::int32_t pid);

    // How documents are guarded, in words, for the status: empty while none is.
    std::string summary() const;
    platform::DocumentGuard::Counts counts() const { return guard.counts(); }
    // Asks again about the documents left alone whose kept originals are gone (dropped once their
    // writer was proven, put back, or expired): a later writer's changes need theirs kept.
    void watchAgainWhatIsNoLongerKept();

private:
    const DaemonServices services;
    const std::vector<std::string> administratorFolders;
    platform::DocumentGuard guard;
    std::shared_ptr<const std::string> guardedFor; // the console user whose folders are guarded
    bool started = false;
};
