#include "Daemon/FSMonitor.h"

#include "Daemon/EncryptedFiles.h"
#include "Daemon/Event.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Queue.h"
#include "Daemon/TrustPolicy.h"
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"
#include "Shared/Logging.h"

#include <cerrno>
#include <chrono>
#include <vector>

// The file monitor waits for the process monitor's announcements exactly where they come; the
// analysis finds an executable's processes in the same monitor's table.
FSMonitor::FSMonitor(const DaemonServices& services)
    : FSMonitor(std::make_unique<Queue>(services), services.processMonitor->usesLiveSource(), services)
{
}

FSMonitor::FSMonitor(std::unique_ptr<Queue> eventQueue_, bool waitForProcessMonitor_, const DaemonServices& services)
    : eventQueue(std::move(eventQueue_)), waitForProcessMonitor(waitForProcessMonitor_), counters(services.counters),
      processTable(services.processMonitor), consoleUser(services.consoleUserName), outcomeWatch(services.outcomeWatch),
      rootPrefix(services.rootPrefix), pause(services.pause)
{
}

FSMonitor::~FSMonitor() = default;

void FSMonitor::monitor(const std::function<void()>& engaged)
{
    // A daemon staged under a root (tests, demonstrations) acts on the files below it only,
    // never on the machine it runs on.
    platform::FileEvents source(rootPrefix);
    if (!source.open()) {
        logMsg(LOG_ERR, "watch() looped exited due to " + std::to_string(errno) + "\n");
        return;
    }
    if (engaged) {
        engaged();
    }
    std::vector<platform::FileEvent> batch;
    for (;;) {
        batch.clear();
        source.reportRemovals(outcomeWatch && outcomeWatch->wantsRemovals());
        // A failed wait is simply tried again, as a failed read is.
        source.read(batch, hasAwaitedEvents() ? static_cast<int>(awaitedRecheck.count()) : -1);
        handleFileEvents(batch, Clock::now(), &source);
        // Ended processes' records are needed no longer by events read already, except by
        // those still set aside, whose writers ended after what had been read before them.
        Clock::time_point readUpTo = source.caughtUpTo();
        for (const auto& writer : awaited) {
            readUpTo = std::min(readUpTo, writer.second.readUpToBefore);
        }
        processTable->fileEventsReadUpTo(readUpTo);
        lastCaughtUpTo = source.caughtUpTo();
    }
}

ProcessPtr FSMonitor::recordAsRead(const platform::FileEvent& event) const
{
    if (event.writer.isNamedByKernel) {
        return recordOfNamedWriter(event.writer, lastCaughtUpTo);
    }
    ProcessPtr record = processTable->findProcess(event.pid);
    // An earlier process's record: the writer is not announced yet.
    return record && holdsItsPid(*record) ? record : nullptr;
}

ProcessPtr FSMonitor::recordOfNamedWriter(const platform::EventWriter& writer, Clock::time_point readUpToBefore) const
{
    const std::int32_t pid = writer.process.pid;
    ProcessPtr record = processTable->findProcess(pid);
    if (!writer.hasEnded || writer.process.startTime) {
        if (!record || record->startTime != writer.process.startTime) {
            // Its start time names it whenever it ended: a process's other threads can still be
            // closing its files after its end was told, and a writer running as its event was
            // read may have ended since (its whole life can come in one batch of the process
            // source, its record never among the live ones).
            record = writer.hasEnded || writer.process.startTime ? processTable->endedRecordOf(pid) : nullptr;
            if (!record || record->startTime != writer.process.startTime) {
                return nullptr;
            }
        }
        // A record of the image it ran before an exec not read yet: its events wait for the
        // newer record, never judged under the earlier image's trust.
        if (writer.executable && record->executableFile && !record->executableFile->isSameFile(*writer.executable)) {
            return nullptr;
        }
        return record;
    }
    // Ended and collected: the live record is the writer's unless its process still runs.
    if (record && record->startTime && platform::getProcessStartTime(pid) == record->startTime) {
        record = nullptr;
    }
    return record ? record : processTable->endedRecordOf(pid, readUpToBefore);
}

bool FSMonitor::isSettled(const Process& record, const platform::EventWriter* named, bool waitIsOver) const
{
    if (record.isClassificationPending()) {
        return false;
    }
    if (!named || !named->hasEnded || record.hasEnded || waitIsOver || !waitForProcessMonitor) {
        return true;
    }
    // An ended writer whose end is not announced yet may have run another file since the
    // record was made (its exec not read yet): only a record that would drop its events waits
    // for that; one that has them analysed is the writer's or its author's anyway.
    return !eventQueue->refusesEveryEventOf(record);
}

platform::ProcessIdentity FSMonitor::currentHolder(std::int32_t pid) const
{
    const Clock::time_point now = Clock::now();
    const auto [holder, isNew] = holders.try_emplace(pid);
    if (isNew || now - holder->second.lookedUpAt > holderRecheck) {
        holder->second = {platform::getProcessStartTime(pid), now};
    }
    return {pid, holder->second.startTime};
}

bool FSMonitor::holdsItsPid(const Process& record) const
{
    if (!record.startTime) {
        return true;
    }
    const std::optional<unsigned long long> holderStarted = currentHolder(record.pid).startTime;
    return !holderStarted || holderStarted == record.startTime;
}

void FSMonitor::handleFileEvents(std::vector<platform::FileEvent>& batch, Clock::time_point readAt,
                                 platform::FileEvents* source)
{
    // Whose files are kept whoever writes them, asked once a batch.
    std::optional<std::uint32_t> documentOwner;
    bool ownerAsked = false;
    helperOf = {};
    for (platform::FileEvent& event : batch) {
        if (event.kind == platform::FileEventKind::eventsDropped) {
            counters->count(Counter::eventsLost);
            continue;
        }
        if (event.kind == platform::FileEventKind::removed) {
            counters->count(Counter::eventsRead);
            if (outcomeWatch) {
                outcomeWatch->noteRemoved(event.path);
            }
            continue;
        }
        // The writer's record, looked up and judged once: it decides whether the event is even
        // named, and whether it may go on at once.
        const ProcessPtr record = recordAsRead(event);
        const bool settled = record && isSettled(*record, event.writer.isNamedByKernel ? &event.writer : nullptr, false);
        const bool notice = event.kind == platform::FileEventKind::modifying;
        if (event.unnamed) {
            bool kept = false;
            // Only a writer known and classified: an unknown one is recorded, a pending one awaited.
            if (settled && eventQueue->refusesEveryEventOf(*record)) {
                // A writer refused whatever it writes: only the user's documents are named, so
                // that what it does to them is still seen.
                if (!ownerAsked && outcomeWatch) {
                    documentOwner = outcomeWatch->documentOwner();
                }
                ownerAsked = true;
                kept = documentOwner && source && source->name(event, *documentOwner);
                if (!kept && !notice) {
                    counters->count(Counter::eventsRead);
                    counters->count(Counter::eventsRefusedEarly);
                    filter.forgetLastPath();
                }
            } else {
                kept = source && source->name(event);
            }
            if (!kept || isOwnHelper(event.pid)) {
                continue;
            }
        }
        // A notice, not an event: the file's test comes as an event of its own.
        if (notice) {
            noteModifying(event, record);
            continue;
        }
        counters->count(Counter::eventsRead);
        // A test before close and the close's own are two looks at the file, neither a repeat.
        if (event.beforeClose) {
            filter.forgetLastPath();
        }
        admit(event, record, settled, readAt);
        if (event.beforeClose) {
            filter.forgetLastPath();
        }
    }
    handOnReady();
}

bool FSMonitor::isOwnHelper(std::int32_t pid)
{
    // A writer's events come in runs; within one batch its pid cannot have been reused, so it
    // is asked about once per run.
    if (helperOf.first != pid) {
        helperOf = {pid, processTable->isOwnHelper(pid)};
    }
    return helperOf.second;
}

void FSMonitor::noteModifying(const platform::FileEvent& event, const ProcessPtr& record)
{
    if (!outcomeWatch || !consoleUser->load()) {
        return;
    }
    const platform::ProcessIdentity writer = event.writer.isNamedByKernel ? event.writer.process
                                             : record                     ? record->identity()
                                                                          : currentHolder(event.pid);
    outcomeWatch->holdEarly(writer, record.get(), event.path, event.file, platform::FileEventKind::contentModified);
}

void FSMonitor::handleFileEvent(platform::FileEvent&& event, Clock::time_point readAt, platform::FileEvents* source)
{
    std::vector<platform::FileEvent> one;
    one.push_back(std::move(event));
    handleFileEvents(one, readAt, source);
}

void FSMonitor::admit(platform::FileEvent& event, ProcessPtr known, bool settled, Clock::time_point readAt)
{
    const std::int32_t pid = event.pid;
    // A lost-events mark has no path; a live file whose path cannot be given goes on under its
    // identity.
    std::optional<std::string> path;
    if (!event.path.empty()) {
        path = std::move(event.path);
    } else if (event.file) {
        path = "(" + event.file.identityText() + ")";
    }
    if (!filter.admit(pid, path)) {
        if (path) { // a lost-events mark is no event
            counters->count(Counter::eventsPassedOver);
        }
        return;
    }
    HeldEvent held{event.kind, *path, std::move(event.file), consoleUser->load() != nullptr};
    // Behind the events of its writer already set aside, so that a writer's events keep their order.
    if (const auto waiting = awaited.find(pid); waiting != awaited.end()) {
        if (outcomeWatch) {
            outcomeWatch->holdEarly(waiting->second.seen, waiting->second.record.get(), held.path, held.file, held.kind);
        }
        waiting->second.events.push_back(std::move(held));
        return;
    }
    const platform::EventWriter* named = event.writer.isNamedByKernel ? &event.writer : nullptr;
    if (!known && !endedWriters.empty() && (!named || named->hasEnded)) {
        known = endedWriterOf(pid, readAt);
        settled = known && isSettled(*known, named, false);
    }
    if (settled) {
        if (outcomeWatch) {
            outcomeWatch->holdEarly(known->identity(), known.get(), held.path, held.file, held.kind);
        }
        addToBatch(std::move(held), known);
        return;
    }
    // Only for a writer not ready: the pid's start time tells later whether the pid still
    // names the process that wrote.
    const platform::ProcessIdentity seen = named ? named->process : known ? known->identity() : currentHolder(pid);
    if (outcomeWatch) {
        outcomeWatch->holdEarly(seen, known.get(), held.path, held.file, held.kind);
    }
    AwaitedWriter writer{seen, readAt, named ? nullptr : std::move(known), {}, named ? std::optional(*named) : std::nullopt,
                         lastCaughtUpTo};
    writer.events.push_back(std::move(held));
    awaited.emplace(pid, std::move(writer));
}

void FSMonitor::handOnReady(Clock::time_point now)
{
    for (auto writer = awaited.begin(); writer != awaited.end();) {
        const ProcessPtr record = readyRecord(writer->first, writer->second, now);
        if (!record) {
            ++writer;
            continue;
        }
        for (HeldEvent& held : writer->second.events) {
            addToBatch(std::move(held), record);
        }
        writer = awaited.erase(writer);
    }
    std::erase_if(endedWriters,
                  [&](const auto& ended) { return now - ended.second.lastEventAt > EncryptedFiles::window; });
    std::erase_if(holders, [&](const auto& holder) { return now - holder.second.lookedUpAt > holderRecheck; });
    if (!ready.empty()) {
        eventQueue->enqueue(std::move(ready));
        ready.clear();
    }
}

ProcessPtr FSMonitor::readyRecord(std::int32_t pid, AwaitedWriter& writer, Clock::time_point now)
{
    const bool waitIsOver = !waitForProcessMonitor || now >= writer.firstReadAt + processMonitorWait;
    if (writer.named && !writer.record) {
        // Looked up afresh until it is settled: a newer image, or the announced end, may come.
        if (ProcessPtr record = recordOfNamedWriter(*writer.named, writer.readUpToBefore)) {
            if (!isSettled(*record, &*writer.named, waitIsOver)) {
                if (!record->isClassificationPending() || now < writer.firstReadAt + Process::classificationWait) {
                    return nullptr;
                }
            }
            writer.record = std::move(record);
        } else if (!waitIsOver) {
            return nullptr;
        } else {
            writer.record = recordOfUnannounced(writer.seen, now, writer.named->executable);
        }
    }
    if (!writer.record) {
        // A record left by an earlier process of the pid is not the writer's.
        const ProcessPtr announced = processTable->findProcess(pid);
        const auto isTheWriter = [&] {
            return announced && (!announced->startTime || !writer.seen.startTime ||
                                 announced->startTime == writer.seen.startTime);
        };
        if (isTheWriter()) {
            writer.record = announced;
        } else if (waitForProcessMonitor && now < writer.firstReadAt + processMonitorWait) {
            return nullptr;
        } else {
            writer.record = recordOfUnannounced(writer.seen, now);
        }
    }
    // A write is judged by its writer's own record, never by its parent's: until that record
    // is classified it trusts nothing, so a writer still pending when the wait ends is tested.
    if (writer.record->isClassificationPending()) {
        if (now < writer.firstReadAt + Process::classificationWait) {
            return nullptr;
        }
        logMsg(LOG_ERR, "classification of " + std::to_string(pid) + " (" + writer.record->path + ") still pending after " +
                            std::to_string(Process::classificationWait.count()) +
                            " s, so its write is tested as untrusted");
    }
    return writer.record;
}

ProcessPtr FSMonitor::recordOfUnannounced(const platform::ProcessIdentity& seen, Clock::time_point now,
                                          const std::optional<platform::FileIdentity>& ran)
{
    // The path is taken only while the pid still names the process seen: a later holder of
    // the pid is not the writer.
    if (seen.startTime) {
        const std::optional<std::string> path = platform::getProcessPath(seen.pid);
        if (path && platform::identifyProcess(seen.pid) == seen) {
            auto process = std::make_shared<Process>();
            process->pid = seen.pid;
            process->startTime = seen.startTime;
            process->path = *path;
            processTable->handleNewProcess(process);
            return process;
        }
    }
    return endedWriterRecord(seen, now, ran);
}

ProcessPtr FSMonitor::endedWriterRecord(const platform::ProcessIdentity& seen, Clock::time_point now,
                                        const std::optional<platform::FileIdentity>& ran)
{
    EndedWriter& ended = endedWriters[seen.pid];
    if (!ended.record || ended.record->startTime != seen.startTime) {
        // What an ended writer left is still tested and counted; nothing vouches for it.
        races.note(RoutineRaces::Cause::writerUnknown,
                   "writer " + std::to_string(seen.pid) + " ended before it was known, so its writes are tested as untrusted");
        ended.record = std::make_shared<Process>();
        ended.record->pid = seen.pid;
        ended.record->startTime = seen.startTime;
        // The file it ran, seen as its event was read, known from another run of it: an
        // untrusted one counts its runs together. A trusted one vouches for nothing here, since
        // what started this run is not known.
        if (const BinaryPtr binary = ran ? processTable->findBinary(*ran) : nullptr; binary && !trust_policy::trustsAncestor(binary.get())) {
            ended.record->path = binary->path;
            ended.record->executableFile = ran;
            ended.record->binary = binary;
        }
    }
    ended.lastEventAt = now;
    return ended.record;
}

ProcessPtr FSMonitor::endedWriterOf(std::int32_t pid, Clock::time_point now)
{
    const auto ended = endedWriters.find(pid);
    if (ended == endedWriters.end()) {
        return nullptr;
    }
    const platform::ProcessIdentity holder = currentHolder(pid);
    if (holder.startTime && holder.startTime != ended->second.record->startTime) {
        return nullptr; // a new process has the pid
    }
    ended->second.lastEventAt = now;
    return ended->second.record;
}

void FSMonitor::addToBatch(HeldEvent&& held, const ProcessPtr& writer)
{
    // Unknown writers are recorded even while nobody is at the console. An event set aside
    // while its writer was being classified counts as written when it was read. A pause of
    // protection passes every event over.
    if (!held.writtenWithSomeoneAtTheConsole || !consoleUser->load() || (pause && pause->isPaused())) {
        counters->count(Counter::eventsPassedOver);
        return;
    }
    // The kind's code is what the event keeps for diagnostics.
    auto event = std::make_shared<Event>(std::move(held.path), writer, static_cast<std::uint16_t>(held.kind));
    event->file = std::move(held.file);
    ready.push_back(std::move(event));
}
