// The daemon's entry: checks, then start-up in its fixed order, then the main loop for good.
// Every way out ends with status 0.
#include "Daemon/DaemonCounters.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/DaemonStatus.h"
#include "Daemon/DaemonVersion.h"
#include "Daemon/DocumentProtection.h"
#include "Daemon/FSMonitor.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/NotificationServerTrust.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Daemon/Startup.h"
#include "Daemon/UpdateCheck.h"
#include "Daemon/Whitelist.h"
#include "Platform/ChangeWatch.h"
#include "Platform/MainLoop.h"
#include "Platform/PackageDatabase.h"
#include "Platform/ProcessQueries.h"
#include "Platform/ServiceManager.h"
#include "Platform/SystemCapabilities.h"
#include "Shared/Exception.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"
#include "Shared/Settings.h"
#include "Shared/SystemHelpers.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// How often the counters are logged unasked.
constexpr std::chrono::hours counterLogInterval{1};

// Classification as the process monitor does it, timed.
ProcMonitor::BinaryFactory countingClassifications(ProcMonitor::BinaryFactory classify,
                                                   std::shared_ptr<DaemonCounters> counters)
{
    return [classify = std::move(classify), counters = std::move(counters)](const platform::ExecutableFile& file) {
        const auto started = std::chrono::steady_clock::now();
        BinaryPtr binary = classify(file);
        counters->noteClassification(std::chrono::steady_clock::now() - started);
        return binary;
    };
}

// Keeps the status file for tidewall-status every few seconds, and logs the counters once an
// hour and on SIGUSR1, all on the main loop.
void reportStatus(const DaemonServices& services, std::shared_ptr<FSMonitor> fileMonitor,
                  std::shared_ptr<const std::atomic<bool>> fileWatchFailed,
                  std::shared_ptr<const DocumentProtection> documentProtection)
{
    const auto& counters = services.counters;
    const auto& consoleUser = services.consoleUserName;
    const auto& processTable = services.processMonitor;
    const auto pause = services.pause;
    const Alerter alerter = services.alerter; // shares what it notes with the services' own
    const StatusFile file(StatusFile::pathUnder(services.rootPrefix));
    const platform::ProcessIdentity self = platform::identifyProcess(platform::ownProcessId());
    const auto failing = std::make_shared<bool>(false); // logged once until it works again
    const auto lastSummary = std::make_shared<std::string>();
    const auto saveStatus = [=] {
        DaemonStatus status;
        status.daemon = self;
        status.writtenAt = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        if (const auto user = consoleUser->load()) {
            status.consoleUser = *user;
        }
        status.watchingFiles = !*fileWatchFailed;
        status.pausedUntil = pause->refresh(status.writtenAt).value_or(0);
        status.questionsReachUser = !alerter.lastQuestionFailed();
        status.processesKnown = processTable->processCount();
        status.binariesKnown = processTable->binaryCount();
        status.pendingAlerts = fileMonitor->eventQueue->pendingAlerts();
        status.documentGuard = documentProtection->summary();
        status.originalsKept = documentProtection->counts().kept;
        status.changesUnkept = documentProtection->counts().unprotected;
        const KeptOriginals::Use kept = services.keptOriginals->use();
        status.keptNow = kept.count;
        status.keptBytes = kept.bytes;
        status.keptLimit = kept.limit;
        status.counters = counters->snapshot();
        // A change of protection is logged once and shown by systemctl as it happens.
        if (const std::string summary = protectionSummary(status); summary != *lastSummary) {
            logMsg(isProtecting(status) ? LOG_NOTICE : LOG_WARNING, summary);
            platform::notifyServiceStatus(summary);
            *lastSummary = summary;
        }
        const bool saved = file.save(status);
        if (!saved && !*failing) {
            logMsg(LOG_ERR, "failed to write the daemon's status " + file.path + " (" + std::strerror(errno) + ")");
        }
        *failing = !saved;
    };
    const auto logCounters = [counters] { logMsg(LOG_ERR, counterLine(counters->snapshot())); };
    saveStatus();
    platform::repeatEvery(StatusFile::renewalInterval, saveStatus);
    platform::repeatEvery(counterLogInterval, logCounters);
    platform::onSignal(SIGUSR1, logCounters);
}

// How often originals kept longer than their time are dropped.
constexpr std::chrono::minutes keptOriginalsUpkeep{5};
// How soon the folders of someone who comes to the console are guarded.
constexpr std::chrono::seconds consoleUserFollowed{1};
// How soon a document whose kept original is gone (its writer proven, or put back) is asked
// about again.
constexpr std::chrono::seconds ignoredDocumentsUpkeep{10};

// How long the approvals file must be left alone before it is read again.
constexpr std::chrono::milliseconds approvalsSettle{200};

std::unique_ptr<platform::ChangeWatch> followApprovals(const DaemonServices& services)
{
    std::string failure;
    auto watch = platform::ChangeWatch::start(
        {{services.whitelist->directory(), {std::string(layout::approvedBinariesName)}}},
        [whitelist = services.whitelist, processTable = services.processMonitor] {
            const std::set<std::string> changed = whitelist->reloadApprovals();
            processTable->reapplyApprovals(changed);
            logMsg(LOG_NOTICE, "approvals read again from " + whitelist->directory() + "/" +
                                   std::string(layout::approvedBinariesName) + " (" + std::to_string(changed.size()) +
                                   " changed)");
        },
        approvalsSettle, &failure);
    if (!watch) {
        logMsg(LOG_ERR, "failed to follow " + services.whitelist->directory() + "/" +
                            std::string(layout::approvedBinariesName) + " (" + failure + "); edits count after a restart");
    }
    return watch;
}

} // namespace

int main(int argc, char** argv)
{
    platform::ignoreUntilCaught(SIGUSR1);
    if (!platform::runsAsRoot()) {
        logMsg(LOG_ERR, "must be run as r00t");
        std::printf("\nTIDEWALL ERROR: must be run as r00t\n\n");
        return 0;
    }

    installExceptionHandlers(getDaemonVersion());

    if (!isSupportedOS()) {
        logMsg(LOG_ERR, "unsupported OS (requires OS X 10.8+)");
        return 0;
    }

    // Where the installed layout lies, read once: "-reset" and the daemon alike use no other.
    const std::string rootPrefix = layout::rootPrefix();

    if (argc == 2 && std::strcmp(argv[1], "-reset") == 0) {
        reset(rootPrefix);
        return 0;
    }

    // What the components share, made here in the start-up order.
    DaemonServices services(rootPrefix);

    if (!initPaths(services.rootPrefix)) {
        logMsg(LOG_ERR, "failed to initialize paths");
        return 0;
    }

    // The trust lists, before any monitor starts: nothing else touches them yet.
    platform::notifyServiceStatus("taking the baseline of the installed software");
    services.whitelist = std::make_shared<Whitelist>(layout::rootedUnder(services.rootPrefix, layout::daemonDirectory));
    services.whitelist->baseline();
    services.whitelist->loadItems();

    if (!initUserName(services.consoleUserName)) {
        logMsg(LOG_ERR, "failed to initialize callback for login/logout events");
        return 0;
    }

    logDirect("BRIGHTMOOR TIDEWALL?: completed initializations; monitoring engaging\n");

    // An upgrade rewrites packaged programs and their digests together: the index follows.
    platform::followSystemPackageDatabase();
    services.processMonitor = std::make_shared<ProcMonitor>(
        countingClassifications(ProcMonitor::defaultBinaryFactory(services.whitelist), services.counters),
        ProcMonitor::Clock::now, services.whitelist,
        ProcMonitor::LiveSource{settings::processSource(), true, platform::querySystemCapabilities().reportsProcesses},
        services.signaller);
    services.processMonitor->start();
    // The approvals file is followed: an edit or a revoke counts without a restart.
    const auto approvalsWatch = followApprovals(services);
    // Only a notification server the process table shows trusted takes the user's answer.
    services.alerter.serverCheck = notificationServerCheck(services.processMonitor);
    // What an earlier run kept is read before anything new is: a crash loses no original.
    services.keptOriginals = std::make_shared<KeptOriginals>(
        layout::rootedUnder(services.rootPrefix, layout::daemonDirectory),
        KeptOriginals::Limits{settings::keptOriginalsLimit(), settings::keptOriginalsTime()});
    services.keptOriginals->loadStores();
    platform::repeatEvery(keptOriginalsUpkeep, [kept = services.keptOriginals] { kept->dropExpired(); });
    services.outcomeWatch = std::make_shared<OutcomeWatch>(services);
    // From here on, an unproven writer's first change to one of the console user's documents
    // waits until its original is kept.
    const auto documentProtection = std::make_shared<DocumentProtection>(services, settings::protectedFolders());
    if (settings::keepsOriginals()) {
        documentProtection->start();
        platform::repeatEvery(consoleUserFollowed, [documentProtection] { documentProtection->followConsoleUser(); });
        // A document whose original is dropped (its writer allowed, put back, expired) is watched
        // again at once: a later writer's first change needs its own original kept. The sweep
        // catches what the tool put back by hand.
        services.keptOriginals->onDropped([protection = std::weak_ptr(documentProtection)] {
            if (const auto alive = protection.lock()) {
                alive->watchAgainWhatIsNoLongerKept();
            }
        });
        platform::repeatEvery(ignoredDocumentsUpkeep,
                              [documentProtection] { documentProtection->watchAgainWhatIsNoLongerKept(); });
    } else {
        logMsg(LOG_NOTICE, "originals of documents are not kept before they change (TIDEWALL_KEEP_ORIGINALS=0)");
    }
    // Offenders an earlier run left suspended are asked about again.
    const auto fileMonitor = std::make_shared<FSMonitor>(services);
    fileMonitor->eventQueue->askAgainAboutSuspended(*services.processMonitor);
    // Ready for the service manager once file writes are watched: a start, an install or an
    // upgrade then returns with the machine protected. Should they not be watchable at all,
    // the start completes all the same, saying so, rather than holding up whoever started it.
    const auto fileWatchFailed = std::make_shared<std::atomic<bool>>(false);
    std::thread([fileMonitor, fileWatchFailed, consoleUser = services.consoleUserName] {
        const auto ready = [&] {
            DaemonStatus now;
            if (const auto user = consoleUser->load()) {
                now.consoleUser = *user;
            }
            now.watchingFiles = !*fileWatchFailed;
            platform::notifyServiceReady(protectionSummary(now));
        };
        fileMonitor->monitor(ready);
        *fileWatchFailed = true;
        ready();
    }).detach();

    // The update check waits for a console user on its own thread and ends after one check.
    std::thread([consoleUser = services.consoleUserName, alerter = services.alerter] {
        checkForUpdate(*consoleUser, alerter);
    }).detach();

    reportStatus(services, fileMonitor, fileWatchFailed, documentProtection);
    platform::runMainLoop();
    services.consoleUserName->store(nullptr);
    return 0;
}
