#include "Daemon/DocumentProtection.h"

#include "Daemon/GuardedFolders.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/OffenderDocuments.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/UnprovenWriters.h"
#include "Platform/UserSession.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// The writer's record, when the table holds that very process.
ProcessPtr recordOf(const std::shared_ptr<ProcMonitor>& table, const platform::ProcessIdentity& writer)
{
    const ProcessPtr record = table ? table->findProcess(writer.pid) : nullptr;
    return record && record->startTime == writer.startTime ? record : nullptr;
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
        const ProcessPtr record = recordOf(table, writer);
        const KeepResult result =
            kept->keep(original.fd(), record ? keptWriterOf(*record) : KeptWriter{writer, std::nullopt, std::nullopt}, deadline);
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
               [table = services_.processMonitor](std::int32_t pid) { return table ? table->findProcess(pid) : nullptr; },
               [watch = services_.outcomeWatch](const Process& writer) { return watch && watch->isDrivenByOthers(writer); }})](
              const platform::ProcessIdentity& writer) { return writers->isUnproven(writer); },
          keepingIn(services_.keptOriginals, services_.processMonitor),
          keepingIn(services_.keptOriginals, services_.processMonitor), std::move(administratorFolders_))
{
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
        if (const auto identity = platform::lookUpUser(*user)) {
            folders = guardedFolders(services.rootPrefix, identity->home, administratorFolders);
        }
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
