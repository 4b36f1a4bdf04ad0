#include "Daemon/ProcMonitor.h"

#include "Daemon/InterpretedCode.h"
#include "Daemon/TrustPolicy.h"
#include "Daemon/Whitelist.h"

#include "Platform/BundleReader.h"
#include "Platform/ProcessQueries.h"
#include "Platform/Signals.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <csignal>

namespace {

// No process holds the pid, or a later one does.
bool isGone(const platform::ProcessIdentity& identity)
{
    if (!identity.startTime) {
        return !platform::processExists(identity.pid);
    }
    return platform::getProcessStartTime(identity.pid) != identity.startTime;
}

// The file the kernel says the process ran, opened through the process while it still runs
// that very file; else, gone or run by another image since, at the path the kernel gave, as
// long as the file there is still the same one.
std::optional<platform::ExecutableFile> openNamedExecutable(const Process& process, std::string* failure)
{
    if (auto running = platform::ExecutableFile::ofProcess(process.pid, failure);
        running && running->identity() == process.executableFile) {
        return running;
    }
    if (!process.path.empty()) {
        if (auto named = platform::ExecutableFile::atPath(process.path, failure);
            named && named->identity() == process.executableFile) {
            return named;
        }
    }
    if (failure) {
        *failure = "the file it ran is no longer to be found";
    }
    return std::nullopt;
}

} // namespace

ProcMonitor::BinaryFactory ProcMonitor::defaultBinaryFactory(std::shared_ptr<Whitelist> trustLists)
{
    return [trustLists = std::move(trustLists)](const platform::ExecutableFile& file) {
        return Binary::init(file, trustLists.get());
    };
}

ProcMonitor::ProcMonitor(BinaryFactory makeBinary_, std::function<Clock::time_point()> now_,
                         std::shared_ptr<Whitelist> trustLists_, LiveSource liveSource_, Signaller signaller_)
    : makeBinary(std::move(makeBinary_)), now(std::move(now_)), ownPid(platform::ownProcessId()),
      trustLists(std::move(trustLists_)),
      lookup{[this](std::int32_t pid) { return findProcess(pid); }, ownPid}, liveSource(liveSource_),
      signaller(std::move(signaller_)), kernelEvents(liveSource_.leaveOutOwnProcesses ? ownPid : 0)
{
}

ProcMonitor::~ProcMonitor()
{
    stopping = true;
    kernelEvents.stop();
    liveEvents.stop();
}

void ProcMonitor::start()
{
    // The live source listens before the running processes are listed, so that a process
    // started meanwhile is in the one or the other.
    const bool live = usesLiveSource() && openLiveSource();
    pool.submit([this] { enumerateRunningProcesses(); });
    if (live) {
        pool.submit([this] { readLiveSource(); });
    } else if (!usesLiveSource()) {
        setupAppMonitoring();
    }
}

void ProcMonitor::monitor()
{
    if (openLiveSource()) {
        readLiveSource();
    }
}

bool ProcMonitor::openLiveSource()
{
    if (liveSource.preferred == settings::ProcessSource::tracepoints) {
        std::string failure;
        if (kernelEvents.open(&failure)) {
            logMsg(LOG_INFO, "processes are learnt from the kernel's tracepoints");
            engaged = settings::ProcessSource::tracepoints;
            return true;
        }
        logMsg(LOG_ERR, "failed to load the process tracepoints (" + failure + "), so the process connector is used");
    } else {
        logMsg(LOG_INFO, "process tracepoints refused by TIDEWALL_PROCESS_SOURCE, so the process connector is used");
    }
    engaged = settings::ProcessSource::connector;
    return liveEvents.open();
}

void ProcMonitor::catchUpWithLiveSource()
{
    kernelEvents.readWaiting(); // nothing until the tracepoints are read, so nothing on the connector
}

void ProcMonitor::readLiveSource()
{
    if (engaged == settings::ProcessSource::tracepoints) {
        while (kernelEvents.read([this](platform::ProcessEvent&& event) { handleProcessEvent(std::move(event)); })) {
        }
        return;
    }
    while (liveEvents.read([this](platform::ProcessEvent&& event) { handleProcessEvent(std::move(event)); })) {
    }
}

void ProcMonitor::handleProcessEvent(platform::ProcessEvent&& event)
{
    if (event.kind == platform::ProcessEvent::Kind::exit) {
        handleExit(event.process);
        return;
    }
    auto process = std::make_shared<Process>();
    process->origin = event.kind == platform::ProcessEvent::Kind::fork ? Process::Origin::fork : Process::Origin::exec;
    process->pid = event.process.pid;
    process->startTime = event.process.startTime;
    process->ppid = event.parent.pid;
    process->parentStartTime = event.parent.startTime;
    process->uid = event.uid;
    process->executableFile = event.executable;
    process->arguments = std::move(event.arguments);
    if (process->origin == Process::Origin::fork) {
        // It runs its parent's file, and its path is the parent's: its record is made from the
        // parent's. Only for a parent the table does not know is the path asked of the system.
        if (const ProcessPtr parent = findProcess(process->ppid)) {
            completeForkFromParent(process, parent);
            return;
        }
        if (!event.path.empty()) {
            process->path = std::move(event.path);
        } else if (auto path = platform::getProcessPath(process->ppid)) {
            process->path = std::move(*path);
        } else {
            process->path = platform::getProcessPath(process->pid).value_or("");
        }
    } else {
        // A path the kernel could not spell out (too deep) is asked of the process.
        process->path = !event.path.empty() ? std::move(event.path) : platform::getProcessPath(process->pid).value_or("");
    }
    // Opened by the source as it read the notice (the connector): judged by that very file.
    std::optional<platform::ExecutableFile> opened;
    if (event.opened) {
        opened.emplace(std::move(*event.opened));
    }
    handleNewProcess(process, std::move(opened));
}

void ProcMonitor::handleNewProcess(const ProcessPtr& process)
{
    handleNewProcess(process, std::nullopt);
}

void ProcMonitor::handleNewProcess(const ProcessPtr& process, std::optional<platform::ExecutableFile> alreadyOpen)
{
    if (process->pid == -1) {
        return;
    }
    if (process->origin == Process::Origin::fork) {
        // The parent's record made it; the live source announces forks in the kernel's order,
        // so the record of the parent's pid is the parent's (it is alive as it forks).
        if (const ProcessPtr parent = findProcess(process->ppid)) {
            completeForkFromParent(process, parent);
            return;
        }
    }
    // Announced by its exec after it ended (collected, or a zombie): the record of its pid,
    // which the source announced last, is the same process, and its family and author are
    // still known from it.
    const ProcessPtr earlier = findProcess(process->pid);
    const bool endedBeforeItsNotice = process->path.empty() && process->origin != Process::Origin::listing && earlier &&
                                      (!process->startTime || process->startTime == earlier->startTime);
    if (process->path.empty() && !endedBeforeItsNotice) {
        return;
    }
    if (endedBeforeItsNotice) {
        process->startTime = earlier->startTime;
    }
    if (!process->startTime || process->ppid == -1) {
        if (const auto status = platform::getProcessStatus(process->pid)) {
            if (!process->startTime) {
                process->startTime = status->startTime;
            }
            if (process->ppid == -1) {
                process->ppid = status->parent;
            }
        }
    }
    process->enumerateAncestors(lookup);
    // Held from the announcement to the end of classification: a process that ends meanwhile
    // is still judged by the file it ran. A file the kernel named that was judged before needs
    // nothing opened.
    std::string failure;
    const bool named = process->executableFile.has_value() && !alreadyOpen;
    const BinaryPtr known = named ? findBinary(*process->executableFile) : nullptr;
    if (!alreadyOpen && !known) {
        alreadyOpen = named ? openNamedExecutable(*process, &failure)
                            : platform::ExecutableFile::ofProcess(process->pid, &failure);
    }
    std::shared_ptr<const platform::ExecutableFile> executable;
    if (alreadyOpen) {
        executable = std::make_shared<const platform::ExecutableFile>(std::move(*alreadyOpen));
        process->executableFile = executable->identity();
    }
    const ProcessPtr previousImage = previousImageOf(*process);
    if (const ProcessPtr fork = findProcess(process->pid); fork && fork != process &&
        fork->origin == Process::Origin::fork && fork->startTime && fork->startTime == process->startTime) {
        fork->supersedeBy(process);
    }
    // Opened with the executable, before the interpreter has had time to change its working
    // directory or the file.
    std::optional<InterpretedRun> code =
        executable ? openInterpretedCode(*process, executable->path())
                   : (known ? openInterpretedCode(*process, process->path) : std::nullopt);

    // Only a known file (or none) whose ancestry is settled is completed here; anything that
    // could take long (reading a large file, waiting for an ancestor) runs off this thread.
    if (!executable && !known) {
        races.note(RoutineRaces::Cause::executableGone,
                   "failed to open executable of " + std::to_string(process->pid) + " (" + failure + ")");
        if (!hasPendingAncestor(*process) && !(previousImage && previousImage->isClassificationPending())) {
            classifyUnreadable(process, false, previousImage);
            publishProcess(process);
            return;
        }
    } else if (const BinaryPtr cached = known ? known : findBinary(executable->identity());
               cached && !code && !hasPendingAncestor(*process) &&
               !(previousImage && previousImage->isClassificationPending())) {
        classify(process, cached, nullptr, false, previousImage);
        publishProcess(process);
        holdWhileExecutableAwaitsAnswer(*process);
        return;
    }
    const bool opened = executable != nullptr; // else it is not opened again: its pid may be another's by then
    process->beginClassification();
    publishProcess(process);
    // Each waiting classification holds a descriptor. Past a bound, a waiting one lets its file
    // go and opens it again through the process when its turn comes, so a flood of new files
    // cannot use up the descriptors that the file events need too.
    const bool held = heldExecutables.fetch_add(1) < heldExecutablesLimit;
    if (!held) {
        heldExecutables.fetch_sub(1);
        executable.reset();
    }
    classifiers.submit([this, process, held, opened, named, known, previousImage, executable = std::move(executable),
                        code = std::move(code)]() mutable {
        if (!executable && !known) {
            std::optional<platform::ExecutableFile> running;
            if (opened) {
                running = named ? openNamedExecutable(*process, nullptr) : platform::ExecutableFile::ofProcess(process->pid);
            }
            if (running) {
                executable = std::make_shared<const platform::ExecutableFile>(std::move(*running));
            } else {
                classifyUnreadable(process, true, previousImage);
            }
        }
        if (executable || known) {
            classify(process, known ? known : binaryFor(*executable), code ? &*code : nullptr, true, previousImage);
            executable.reset();
            code.reset();
        }
        if (held) {
            heldExecutables.fetch_sub(1);
        }
        if (!process->binary) {
            withdrawProcess(process);
        } else {
            holdWhileExecutableAwaitsAnswer(*process);
        }
        process->endClassification();
    });
}

void ProcMonitor::completeForkFromParent(const ProcessPtr& process, const ProcessPtr& parent)
{
    if (!process->startTime) {
        process->startTime = platform::getProcessStartTime(process->pid);
    }
    process->inheritFrom(parent);
    // The image it runs is its parent's, and so is its verdict: what the parent's author
    // started, its child carries on. A parent still being classified is waited for off this
    // thread, the child's record published meanwhile, pending.
    const auto complete = [this, process, parent](bool mayWait) {
        if (parent->isClassificationPending()) {
            const WorkPool::BlockingScope waiting;
            parent->waitForClassification(mayWait ? Clock::now() + Process::classificationWait : Clock::now());
        }
        BinaryPtr binary = parent->binary;
        if (!binary) {
            binary = Binary::unreadable(process->path, trustLists.get());
        }
        process->validateAncestors(lookup, mayWait);
        process->binary = std::move(binary);
    };
    if (!parent->isClassificationPending() && !hasPendingAncestor(*process)) {
        complete(false);
        publishProcess(process);
        holdWhileExecutableAwaitsAnswer(*process);
        return;
    }
    process->beginClassification();
    publishProcess(process);
    classifiers.submit([this, process, complete] {
        complete(true);
        holdWhileExecutableAwaitsAnswer(*process);
        process->endClassification();
    });
}

std::optional<ProcMonitor::InterpretedRun> ProcMonitor::openInterpretedCode(const Process& process,
                                                                           const std::string& executablePath)
{
    const InterpretedCode code = interpretedCode(executablePath.substr(executablePath.rfind('/') + 1), process.arguments);
    if (!code.file) {
        return std::nullopt;
    }
    InterpretedRun run{nullptr, *code.file, code.isProgram};
    std::string failure;
    if (auto file = platform::ExecutableFile::namedByProcess(process.pid, *code.file, &failure)) {
        run.file = std::make_shared<const platform::ExecutableFile>(std::move(*file));
    } else {
        races.note(RoutineRaces::Cause::scriptGone, "failed to open " + visibleText(*code.file) + ", run by " +
                                                        std::to_string(process.pid) + " (" + failure + ")");
    }
    return run;
}

void ProcMonitor::classify(const ProcessPtr& process, BinaryPtr binary, const InterpretedRun* code, bool mayWait,
                           const ProcessPtr& previousImage)
{
    if (!binary) {
        return;
    }
    // An interpreter the distribution vouches for does what its script says, so the script is
    // judged in its place: as its package, the baseline, an approval, or by its own digest (what
    // it runs but cannot be read vouches for nothing). An unpackaged interpreter is judged as
    // itself, whatever it runs.
    if (code && binary->isApple) {
        if (!code->file) {
            binary = Binary::unreadable(code->name, trustLists.get());
        } else {
            binary = code->isProgram ? binaryFor(*code->file) : scriptFor(*code->file);
        }
        if (!binary) {
            return;
        }
    }
    settleUntrustedAncestor(process, binary, mayWait, previousImage);
    process->binary = std::move(binary);
}

void ProcMonitor::classifyUnreadable(const ProcessPtr& process, bool mayWait, const ProcessPtr& previousImage)
{
    // Gone already, or its executable is closed to us: its path's text vouches for nothing, and
    // what it wrote still counts for whoever started it (or the image it replaced).
    BinaryPtr binary = Binary::unreadable(process->path, trustLists.get());
    settleUntrustedAncestor(process, binary, mayWait, previousImage);
    process->binary = std::move(binary);
}

void ProcMonitor::settleUntrustedAncestor(const ProcessPtr& process, const BinaryPtr& binary, bool mayWait,
                                          const ProcessPtr& previousImage)
{
    if (previousImage) {
        if (previousImage->binary.load() != binary) {
            // An image still being classified after the wait counts as untrusted: what it ran is
            // not known to be trusted. A re-exec of the same file is counted as itself anyway.
            const WorkPool::BlockingScope waiting;
            const bool classified = previousImage->waitForClassification(
                mayWait ? Clock::now() + Process::classificationWait : Clock::now());
            const BinaryPtr previousBinary = previousImage->binary;
            if (!classified || (previousBinary && !trust_policy::trustsAncestor(previousBinary.get()))) {
                // Every image of one process has the first untrusted one as its author, so an
                // encryptor that keeps becoming a packaged program and itself again is counted
                // as one.
                process->untrustedAncestor = previousImage->execedFromUntrustedAncestor()
                                                 ? previousImage->untrustedAncestor.load()
                                                 : previousImage;
                return;
            }
        }
        // A trusted image hands on the author it had, so a chain of execs (an untrusted program
        // becoming a shell that becomes another tool) still leads there.
        if (ProcessPtr inherited = previousImage->untrustedAncestor) {
            process->untrustedAncestor = std::move(inherited);
            return;
        }
    }
    process->validateAncestors(lookup, mayWait);
}

ProcessPtr ProcMonitor::previousImageOf(const Process& process) const
{
    const ProcessPtr earlier = findProcess(process.pid);
    // A fork's record shows the parent's image in the child: the parent is the author then,
    // and is found among the ancestors.
    if (!earlier || earlier.get() == &process || !process.startTime || earlier->startTime != process.startTime ||
        earlier->origin == Process::Origin::fork) {
        return nullptr;
    }
    return earlier;
}

bool ProcMonitor::hasPendingAncestor(const Process& process) const
{
    // Asked for every new record: one hold of the table for the whole chain.
    std::lock_guard guard(processesLock);
    return std::any_of(process.ancestors.begin(), process.ancestors.end(), [&](const auto& identity) {
        const auto found = processes.find(identity.pid);
        if (found == processes.end()) {
            return false;
        }
        const Process& ancestor = *found->second.process;
        return ancestor.startTime == identity.startTime && ancestor.isClassificationPending();
    });
}

void ProcMonitor::holdWhileExecutableAwaitsAnswer(const Process& process)
{
    const BinaryPtr binary = process.binary;
    if (!binary || !binary->isAlertPending) {
        return;
    }
    std::lock_guard held(binary->alertLock);
    if (!binary->isAlertPending) {
        return;
    }
    if (const int error = signaller(process.identity(), SIGSTOP)) {
        logMsg(LOG_ERR, "failed to suspend " + std::to_string(process.pid) + " (" + visibleText(binary->path) + "), with " +
                            std::to_string(error));
    }
}

void ProcMonitor::withdrawProcess(const ProcessPtr& process)
{
    std::lock_guard guard(processesLock);
    if (const auto found = processes.find(process->pid); found != processes.end() && found->second.process == process) {
        processes.erase(found);
    }
}

void ProcMonitor::enumerateRunningProcesses()
{
    const auto pids = platform::enumerateProcesses();
    if (pids.empty()) {
        logMsg(LOG_ERR, "failed to enumerate running processes");
        return;
    }
    for (const std::uint32_t pid : pids) {
        if (stopping) {
            return;
        }
        auto path = platform::getProcessPath(static_cast<std::int32_t>(pid));
        if (!path) {
            continue;
        }
        auto process = std::make_shared<Process>();
        process->pid = static_cast<std::int32_t>(pid);
        process->path = std::move(*path);
        handleNewProcess(process);
    }
    logMsg(LOG_DEBUG, "running processes listed (" + std::to_string(pids.size()) + ")");
}

void ProcMonitor::setupAppMonitoring()
{
    logMsg(LOG_ERR, "application launch notices are not available on this system");
}

void ProcMonitor::appLaunched(std::int32_t pid, const std::string& applicationPath)
{
    auto process = std::make_shared<Process>();
    process->pid = pid;
    if (const auto bundle = platform::BundleReader::open(applicationPath)) {
        process->path = bundle->executablePath().value_or(std::string());
    }
    if (!process->path.empty()) {
        handleNewProcess(process);
    }
}

ProcessPtr ProcMonitor::findProcess(std::int32_t pid) const
{
    std::lock_guard guard(processesLock);
    const auto found = processes.find(pid);
    return found == processes.end() ? nullptr : found->second.process;
}

bool ProcMonitor::isOwnHelper(std::int32_t pid) const
{
    if (const ProcessPtr record = findProcess(pid)) {
        return record->ppid == ownPid;
    }
    return platform::getParentID(pid) == ownPid;
}

std::vector<ProcessPtr> ProcMonitor::processesOf(const BinaryPtr& binary) const
{
    std::vector<ProcessPtr> found;
    std::lock_guard guard(processesLock);
    for (const auto& item : processes) {
        if (item.second.process->binary.load() == binary) {
            found.push_back(item.second.process);
        }
    }
    return found;
}

void ProcMonitor::publishProcess(const ProcessPtr& process)
{
    std::lock_guard guard(processesLock);
    const auto [entry, isNew] = processes.try_emplace(process->pid);
    if (!isNew) {
        // The pid went to a new process before the end of the one that held it was read (the
        // kernel tells an end once the process is released, and may hand its pid on before):
        // that one has ended, and its record is kept for the file events it left.
        if (const ProcessPtr& earlier = entry->second.process; earlier->startTime && process->startTime &&
                                                                *earlier->startTime != *process->startTime) {
            keepEnded(earlier);
        }
    }
    entry->second = Entry{process, now()};
    if (processes.size() >= nextPruneAt) {
        pruneProcesses();
    }
}

void ProcMonitor::handleExit(const platform::ProcessIdentity& exited)
{
    std::lock_guard guard(processesLock);
    const auto found = processes.find(exited.pid);
    if (found == processes.end()) {
        return;
    }
    const ProcessPtr record = found->second.process;
    if (exited.startTime && record->startTime && *exited.startTime != *record->startTime) {
        return;
    }
    processes.erase(found);
    keepEnded(record);
}

void ProcMonitor::keepEnded(const ProcessPtr& record)
{
    record->hasEnded = true;
    ended.push_back({record, now()});
    endedByPid[record->pid] = ended.back();
    dropEndedRecords();
}

void ProcMonitor::fileEventsReadUpTo(Clock::time_point moment)
{
    std::lock_guard guard(processesLock);
    eventsReadUpTo = std::max(eventsReadUpTo, moment);
    dropEndedRecords();
}

void ProcMonitor::dropEndedRecords()
{
    const Clock::time_point current = now();
    // Oldest first: each pass stops at the first record still needed, so an end costs a
    // constant on average. One whose window still holds files waits another round.
    for (std::size_t looked = 0; !ended.empty() && looked < ended.size(); ++looked) {
        EndedEntry& oldest = ended.front();
        if (oldest.endedAt >= eventsReadUpTo && current - oldest.endedAt < endedRecordLinger) {
            return;
        }
        if (oldest.process->hasCountedFiles(current)) {
            EndedEntry again{std::move(oldest.process), current};
            ended.pop_front();
            ended.push_back(std::move(again));
            continue;
        }
        if (const auto latest = endedByPid.find(oldest.process->pid);
            latest != endedByPid.end() && latest->second.process == oldest.process) {
            endedByPid.erase(latest);
        }
        ended.pop_front();
    }
}

ProcessPtr ProcMonitor::endedRecordOf(std::int32_t pid, Clock::time_point endedSince) const
{
    std::lock_guard guard(processesLock);
    const auto found = endedByPid.find(pid);
    return found == endedByPid.end() || found->second.endedAt < endedSince ? nullptr : found->second.process;
}

void ProcMonitor::pruneProcesses()
{
    const auto madeBefore = now() - recordLifetime;
    std::erase_if(processes, [&](const auto& item) {
        return item.second.published <= madeBefore && isGone(item.second.process->identity());
    });
    // The next pass waits until the table has doubled, so the probes cost a constant per
    // record even when more than the threshold stay alive.
    nextPruneAt = std::max(pruneThreshold, 2 * processes.size());
}

void ProcMonitor::reapplyApprovals(const std::set<std::string>& paths)
{
    if (!trustLists) {
        return;
    }
    // Taken out of the cache first: the approvals' lock is never taken under the cache's.
    std::vector<BinaryPtr> cached;
    {
        std::lock_guard guard(binariesLock);
        for (const auto* cache : {&binaries, &scripts}) {
            for (const auto& entry : *cache) {
                if (paths.contains(entry.second->path)) {
                    cached.push_back(entry.second);
                }
            }
        }
    }
    for (const BinaryPtr& binary : cached) {
        binary->isApproved = trustLists->isApprovedNow(*binary);
    }
}

BinaryPtr ProcMonitor::findBinary(const platform::FileIdentity& identity) const
{
    std::lock_guard guard(binariesLock);
    const auto found = binaries.find(identity);
    return found == binaries.end() ? nullptr : found->second;
}

BinaryPtr ProcMonitor::binaryFor(const platform::ExecutableFile& executable)
{
    BinaryPtr binary = findBinary(executable.identity());
    if (!binary) {
        if (!(binary = makeBinary(executable))) {
            return nullptr;
        }
        // Every process of one executable shares one record: when another thread cached one
        // meanwhile, that one is used, so an approval reaches them all.
        std::lock_guard guard(binariesLock);
        binary = binaries.try_emplace(executable.identity(), binary).first->second;
    }
    return binary;
}

BinaryPtr ProcMonitor::scriptFor(const platform::ExecutableFile& script)
{
    {
        std::lock_guard guard(binariesLock);
        if (const auto found = scripts.find(script.identity()); found != scripts.end()) {
            return found->second;
        }
    }
    BinaryPtr binary = makeBinary(script);
    if (!binary) {
        return nullptr;
    }
    // A packaged script is trusted as its package, even one that ships an interpreter too.
    binary->isGrayListed = false;
    std::lock_guard guard(binariesLock);
    return scripts.try_emplace(script.identity(), binary).first->second;
}

std::size_t ProcMonitor::processCount() const
{
    std::lock_guard guard(processesLock);
    return processes.size() + ended.size();
}

std::size_t ProcMonitor::endedProcessCount() const
{
    std::lock_guard guard(processesLock);
    return ended.size();
}

std::size_t ProcMonitor::binaryCount() const
{
    std::lock_guard guard(binariesLock);
    return binaries.size() + scripts.size();
}
