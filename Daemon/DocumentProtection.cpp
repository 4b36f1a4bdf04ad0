#include "Daemon/DocumentProtection.h"

#include "Daemon/GuardedFolders.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/OffenderDocuments.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/UnprovenWriters.h"
#include "Daemon/TrustPolicy.h"
#include "Platform/ExecutableFile.h"
#include "Platform/UserSession.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

// How long a keep waits for the record of a writer that has only just started: whom its
// original is kept for (its untrusted ancestor above all) is what "Terminate" looks for.
constexpr std::chrono::milliseconds recordWait{500};

// The table's record of the pid's process as it runs now: not that of the image it ran before
// an exec the table has not read yet, which tells nothing of what it runs now.
ProcessPtr currentRecordOf(const std::shared_ptr<ProcMonitor>& table, std::int32_t pid)
{
    ProcessPtr record = table ? table->findProcess(pid) : nullptr;
    if (record && record->executableFile) {
        const auto runs = platform::identityOfExecutable(pid);
        if (runs && !record->executableFile->isSameFile(*runs)) {
            return nullptr;
        }
    }
    return record;
}

// The writer's complete record, once the table holds that very process; null when it does not
// by the deadline.
ProcessPtr recordOf(const std::shared_ptr<ProcMonitor>& table, const platform::ProcessIdentity& writer,
                    DocumentProtection::Clock::time_point deadline)
{
    const auto giveUp = std::min(deadline, DocumentProtection::Clock::now() + recordWait);
    for (;;) {
        const ProcessPtr record = currentRecordOf(table, writer.pid);
        if (record && record->startTime == writer.startTime && !record->isClassificationPending()) {
            return record;
        }
        if (!table || DocumentProtection::Clock::now() >= giveUp) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whom an original is kept for: the writer as its record knows it; one the table has not
// recorded in time, or whose record names no untrusted ancestor (yet), is of its parent's
// family, as its record will be: the parent when nothing
// vouches for it (or not yet: a parent still being classified, or not recorded yet, counts as
// untrusted, as the table counts a pending one), else the parent's untrusted ancestor.
KeptWriter keptWriterFor(const std::shared_ptr<ProcMonitor>& table, const platform::ProcessIdentity& writer,
                         DocumentProtection::Clock::time_point deadline)
{
    const ProcessPtr record = recordOf(table, writer, deadline);
    KeptWriter kept = record ? keptWriterOf(*record) : KeptWriter{writer, std::nullopt, std::nullopt};
    if (kept.untrustedAncestor) {
        return kept;
    }
    // A record made in haste (before its parent was classified) may not name it yet.
    const std::int32_t parentPid = platform::getParentID(writer.pid);
    if (parentPid <= 1) {
        return kept;
    }
    // Its record as the parent runs now: that of the image it ran before an exec tells nothing.
    const ProcessPtr parent = currentRecordOf(table, parentPid);
    if (!parent) {
        kept.untrustedAncestor = platform::identifyProcess(parentPid); // not known yet: trusts nothing
    } else if (parent->isClassificationPending() || !trust_policy::trustsAncestor(parent->binary.load().get())) {
        kept.untrustedAncestor = parent->identity();
    } else if (const ProcessPtr ancestor = parent->untrustedAncestor.load()) {
        kept.untrustedAncestor = ancestor->identity();
    }
    return kept;
}

DocumentProtection::KeepOriginal keepingIn(std::shared_ptr<KeptOriginals> kept, std::shared_ptr<ProcMonitor> table)
{
    // A reason is logged once: a filesystem that cannot keep originals refuses every one.
    auto saidOnce = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    return [kept = std::move(kept), table = std::move(table), saidOnce](
               const platform::EventFile& original, const platform::ProcessIdentity& writer,
               DocumentProtection::Clock::time_point deadline) {
        if (!kept) {
            return false;
        }
        const KeepResult result = kept->keep(original.fd(), keptWriterFor(table, writer, deadline), deadline);
        if (result.status == KeepStatus::kept || result.status == KeepStatus::alreadyKept) {
            return true;
        }
        std::lock_guard guard(saidOnce->first);
        if (saidOnce->second.size() < 256 && saidOnce->second.insert(result.reason).second) {
            logMsg(LOG_WARNING, "the original of " +
                                    visibleText(platform::getDescriptorPath(original.fd()).value_or(original.identityText())) +
                                    " was not kept before process " + std::to_string(writer.pid) + " changed it (" +
                                    result.reason + "); the same cause is not logged again");
        }
        return false;
    };
}

} // namespace

DocumentProtection::DocumentProtection(const DaemonServices& services_, NeedsOriginal needsOriginal, KeepOriginal keep,
                                       KeepOriginal keepName,
                                       std::vector<std::string> administratorFolders_,
                                       platform::DocumentGuard::Options options)
    : services(services_), administratorFolders(std::move(administratorFolders_)),
      guard({std::move(needsOriginal), std::move(keep), std::move(keepName), {}}, options)
{
}

DocumentProtection::DocumentProtection(const DaemonServices& services_, std::vector<std::string> administratorFolders_)
    : DocumentProtection(
          services_,
          [writers = std::make_shared<UnprovenWriters>(UnprovenWriters::Sources{
               .recordOf = [table = services_.processMonitor](std::int32_t pid) { return recordToJudge(table, pid); },
               .isDrivenByOthers = [watch = services_.outcomeWatch](const Process& writer) { return watch && watch->isDrivenByOthers(writer); },
               .now = UnprovenWriters::Clock::now,
               .recordDirectly = [table = services_.processMonitor](const platform::ProcessIdentity& writer) {
                   // Only while the pid still names the writer: a later holder is not it.
                   const std::optional<std::string> path = platform::getPathOfProcess(writer);
                   if (table && path) {
                       auto process = std::make_shared<Process>();
                       process->pid = writer.pid;
                       process->startTime = writer.startTime;
                       process->path = *path;
                       table->handleNewProcess(process);
                   }
               },
               .catchUpWithLiveSource =
                   [table = services_.processMonitor] {
                       if (table) {
                           table->catchUpWithLiveSource();
                       }
                   }})](
              const platform::ProcessIdentity& writer) { return writers->isUnproven(writer); },
          keepingIn(services_.keptOriginals, services_.processMonitor),
          keepingIn(services_.keptOriginals, services_.processMonitor), std::move(administratorFolders_))
{
}

ProcessPtr DocumentProtection::recordToJudge(const std::shared_ptr<ProcMonitor>& table, std::int32_t pid)
{
    ProcessPtr record = currentRecordOf(table, pid);
    const bool parentUnknown = record && record->ppid > 1 && !currentRecordOf(table, record->ppid);
    return parentUnknown ? nullptr : record;
}

void DocumentProtection::watchAgainWhatIsNoLongerKept()
{
    if (!services.keptOriginals) {
        return;
    }
    std::set<platform::FileOnDevice> kept;
    for (const KeptOriginal& original : services.keptOriginals->list()) {
        kept.insert(original.document);
    }
    for (const platform::FileOnDevice& document : guard.ignoredDocuments()) {
        if (!kept.contains(document)) {
            guard.watchAgain(document);
        }
    }
}

bool DocumentProtection::start()
{
    if (!guard.start()) {
        logMsg(LOG_ERR, std::string("failed to guard documents before they change (") + std::strerror(errno) +
                            "); their originals are not kept");
        return false;
    }
    started = true;
    followConsoleUser();
    return true;
}

void DocumentProtection::followConsoleUser()
{
    if (!started) {
        return;
    }
    const std::shared_ptr<const std::string> user = services.consoleUserName->load();
    if (user == guardedFor || (user && guardedFor && *user == *guardedFor)) {
        return;
    }
    guardedFor = user;
    std::vector<std::string> folders;
    if (user) {
        const auto identity = platform::lookUpUser(*user);
        folders = guardedFolders(services.rootPrefix, identity ? identity->home : std::string(), administratorFolders);
    }
    guard.guard(folders);
}

std::string DocumentProtection::summary() const
{
    switch (guard.mode()) {
    case platform::GuardMode::beforeEachChange:
        return "before each change";
    case platform::GuardMode::atWritableOpens:
        return "at the opens that could change them (no pre-content events here)";
    case platform::GuardMode::none:
        break;
    }
    return {};
}
