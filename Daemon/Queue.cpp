#include "Daemon/Queue.h"

#include "Daemon/OffenderDocuments.h"
#include "Daemon/OffenderNames.h"
#include "Daemon/OutcomeWatch.h"
#include "Daemon/content/ContentVerdict.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/TrustPolicy.h"
#include "Platform/DesktopAlert.h"
#include "Platform/ProcessQueries.h"
#include "Platform/ExecutableFile.h"
#include "Platform/FileReading.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <string_view>

namespace {

constexpr off_t minimumFileSize = content_verdict::writerRuleFloor;

// The system's encryption tools, by signing identifier, and the argument that makes a run of
// one of them encrypt. They count only for a binary with isApple set: a process can name
// itself anything, but not be a package-verified file.
struct EncryptionUtility {
    std::string_view signingIdentifier;
    std::string_view encryptingArgument;
};
constexpr EncryptionUtility encryptionUtilities[] = {
    {"com.apple.zip", "-P"},
    {"com.apple.openssl", "enc"},
    {"zip", "-P"},
    {"openssl", "enc"},
};

constexpr const char* terminateButton = "Terminate";
constexpr const char* allowButton = "Allow";
constexpr unsigned terminateAnswer = Responder::terminateAnswer;
constexpr unsigned allowAnswer = Responder::allowAnswer;

// A record whose executable could not be classified is treated as trusting nothing.
bool flag(const Process& process, std::atomic<bool> Binary::*which)
{
    return process.binary && (*process.binary.*which).load();
}

std::string lastPathComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// What the history keeps of an offender's alert: who, as its alert names it, and its files.
AlertHistory::Entry historyEntry(const Event& event, std::string kind, std::string answer = {})
{
    const Process& process = *event.process;
    const Process& subject = event.ancestorTriggered ? *process.untrustedAncestor.load() : process;
    AlertHistory::Entry entry;
    entry.time = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    entry.kind = std::move(kind);
    entry.program = programName(subject);
    entry.pid = subject.pid;
    entry.offender = event.executableTriggered ? "executable" : event.ancestorTriggered ? "family" : "process";
    entry.files = event.executableTriggered ? process.binary->encryptedFiles.paths() : subject.encryptedFilePaths();
    entry.files.resize(std::min<std::size_t>(entry.files.size(), 2));
    entry.answer = std::move(answer);
    return entry;
}

// The record of the writer's executable when nothing vouches for that file itself: its
// processes are counted together. A trusted tool run by an untrusted program is charged to
// that program instead, and a record of no file is no shared executable.
BinaryPtr untrustedExecutable(const Process& process)
{
    const BinaryPtr binary = process.binary;
    if (!binary || !binary->fileIdentity || trust_policy::vouchesForFile(*binary)) {
        return nullptr;
    }
    return binary;
}

} // namespace

Queue::Queue(const DaemonServices& services)
    : Queue([this](const EventPtr& event) { return shouldFullyProcess(event); },
            [this](const EventPtr& event) { processEvent(event); }, services)
{
    usesTheWriterRules = true;
}

Queue::Queue(Filter filter_, Job job_, const DaemonServices& services)
    : alerter(services.alerter), line(services.alertLine), response(services),
      history(AlertHistory::pathUnder(services.rootPrefix)), counters(services.counters),
      consoleUser(services.consoleUserName), signaller(services.signaller), clock(services.clock),
      outcomeWatch(services.outcomeWatch), keptOriginals(services.keptOriginals), filter(std::move(filter_)),
      job(std::move(job_))
{
    consumer = std::thread([this] { dequeue(); });
}

Queue::~Queue()
{
    {
        std::lock_guard guard(queueConditionLock);
        stopping = true;
        queueCondition.notify_one();
    }
    consumer.join();
}

void Queue::enqueue(EventPtr event)
{
    std::lock_guard guard(queueConditionLock);
    counters->noteQueued();
    eventQueue.enqueue(std::move(event));
    queueCondition.notify_one();
}

void Queue::enqueue(std::vector<EventPtr>&& batch)
{
    if (batch.empty()) {
        return;
    }
    std::lock_guard guard(queueConditionLock);
    counters->noteQueued(batch.size());
    eventQueue.enqueue(std::move(batch));
    queueCondition.notify_one();
}

void Queue::dequeue()
{
    for (;;) {
        EventPtr event;
        {
            std::unique_lock guard(queueConditionLock);
            queueCondition.wait(guard, [this] { return stopping || !eventQueue.empty(); });
            event = eventQueue.dequeue();
        }
        if (!event) {
            return; // stopping, and nothing is left
        }
        counters->noteDequeued();
        if (filter(event)) {
            pool.submit([this, event] { job(event); });
        } else {
            counters->count(Counter::eventsRefusedByFilter);
            // Too small for the writer rule alone, a file is judged with the writer's others.
            if (usesTheWriterRules && event->file && event->file.size().value_or(0) > 0 &&
                !refusedByItsWriter(*event->process)) {
                pool.submit([this, event] { judgeWithTheWritersSmallFiles(event); });
            }
            // Trusted or small, a write can still destroy a document.
            if (outcomeWatch && outcomeWatch->concerns(*event)) {
                outcomeWatch->examineLater(event);
            }
        }
    }
}

bool Queue::refusesEveryEventOf(const Process& writer) const
{
    return usesTheWriterRules && refusedByItsWriter(writer);
}

bool Queue::refusedByItsWriter(const Process& process) const
{
    if (!consoleUser->load()) {
        return true;
    }
    return trust_policy::trustsWriter(process.binary.load().get(), process.untrustedAncestor.load() != nullptr) ||
           process.wasReported || process.isAlertPending;
}

bool Queue::shouldFullyProcess(const EventPtr& event) const
{
    if (refusedByItsWriter(*event->process)) {
        return false;
    }
    // The size of the file that was written; a recorded record has only its path.
    if (event->file) {
        return event->file.size().value_or(0) >= minimumFileSize;
    }
    return platform::fileSizeAt(event->filePath).value_or(0) >= minimumFileSize;
}

bool Queue::isEncryptionUtility(const EventPtr& event) const
{
    const Process& process = *event->process;
    if (!flag(process, &Binary::isApple)) {
        return false;
    }
    const auto& identifier = process.binary->signingInfo.signingIdentifier;
    if (!identifier) {
        return false;
    }
    const auto& arguments = process.arguments;
    return std::any_of(std::begin(encryptionUtilities), std::end(encryptionUtilities), [&](const auto& utility) {
        return *identifier == utility.signingIdentifier &&
               std::find(arguments.begin(), arguments.end(), utility.encryptingArgument) != arguments.end();
    });
}

void Queue::processEvent(const EventPtr& event)
{
    // Read before its exec was announced, a write is charged to the fork's record: it counts
    // for the program that runs now.
    if (ProcessPtr newest = event->process->newestRecord(); newest != event->process) {
        event->process = std::move(newest);
    }
    const ProcessPtr& process = event->process;
    // Suspended and waiting for the user: what it wrote before the stop changes nothing.
    if (process->isAlertPending || process->wasReported) {
        return;
    }

    // The content test runs outside every lock: it is the slow part. It reads the file that
    // was written, through the descriptor held since the kernel's event, never its name again
    // (which may lead elsewhere by now); only a recorded record is tested by its path. The
    // file is closed once tested, giving its place in the open-file budget back.
    const bool encrypted = isEncryptionUtility(event) ||
                           (event->file ? isEncrypted(event->file.fd()) : isEncrypted(event->filePath));
    // Files are counted by identity, taken while the file is still held: written under one
    // name and renamed to another, one file is one file.
    counters->count(Counter::eventsAnalysed);
    if (encrypted) {
        counters->count(Counter::filesFoundEncrypted);
    }
    const std::optional<Ticket> suspended =
        encrypted ? recordAndSuspend(event, {{event->filePath, event->file.identity()}}) : std::nullopt;
    // A document's fate is judged on the same verdict, while the file is still held, and after
    // the rules above had their say: an offender they stopped is theirs to ask about.
    if (outcomeWatch && outcomeWatch->concerns(*event)) {
        outcomeWatch->examine(event, encrypted);
    }
    event->file.reset();
    if (suspended) {
        respondToSuspension(event, *suspended);
    }
}

void Queue::judgeWithTheWritersSmallFiles(const EventPtr& event)
{
    if (ProcessPtr newest = event->process->newestRecord(); newest != event->process) {
        event->process = std::move(newest);
    }
    const ProcessPtr& process = event->process;
    const std::size_t length = static_cast<std::size_t>(event->file.size().value_or(0));
    if (process->isAlertPending || process->wasReported || length == 0 || length >= content_verdict::writerRuleFloor) {
        return;
    }
    std::uint8_t bytes[content_verdict::writerRuleFloor];
    const std::int64_t got = platform::readFully(event->file.fd(), 0, bytes, length);
    if (got <= 0 || !mayBeShortCiphertext(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(got)))) {
        return;
    }
    // A family's small files are taken together, as its files are counted together.
    const ProcessPtr ancestor = process->untrustedAncestor;
    SmallFilePool& writersPool = (ancestor ? *ancestor : *process).smallFiles;
    const std::vector<SmallFilePool::File> found =
        writersPool.add({event->filePath, event->file.identity()}, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(got)));
    if (found.empty()) {
        return;
    }
    counters->count(Counter::filesFoundEncrypted, found.size());
    if (const std::optional<Ticket> ticket = recordAndSuspend(event, found)) {
        respondToSuspension(event, *ticket);
    }
}

void Queue::respondToSuspension(const EventPtr& event, Ticket ticket)
{
    // Kept outside the lock the suspension held: what joins the offender meanwhile is stopped
    // without waiting for a file to be written.
    history.add(historyEntry(*event, "suspended"));
    askAndRespond(event, ticket);
}

std::optional<AlertLine::Ticket> Queue::recordAndSuspend(const EventPtr& event, const std::vector<SmallFilePool::File>& found)
{
    const auto now = clock();
    const ProcessPtr& process = event->process;
    const ProcessPtr ancestor = process->untrustedAncestor;
    // Held from the count to the stop: another job of this writer may have crossed the
    // threshold while this one was testing, and then this file is part of that report; counted
    // for the executable too, it would make a second alert about the same offender.
    std::lock_guard guard(objectLock);
    if (process->isAlertPending || process->wasReported) {
        return std::nullopt;
    }
    for (const SmallFilePool::File& file : found) {
        process->recordEncryptedFile(file.path, file.identity, now);
    }
    // An image that an untrusted one became by exec does that one's work: its files are the
    // earlier image's (which counts them too), and so is the report. One found gone already
    // has nothing left to stop.
    const bool processHit =
        !process->execedFromUntrustedAncestor() && process->hitEncryptedTheshold(now) && !process->endedBeforeItsStop;
    bool ancestorHit = false;
    if (ancestor) {
        for (const SmallFilePool::File& file : found) {
            ancestor->recordEncryptedFile(file.path, file.identity, now);
        }
        ancestorHit = ancestor->hitEncryptedTheshold(now);
    }
    const BinaryPtr executable = untrustedExecutable(*process);
    bool executableHit = false;
    if (executable) {
        for (const SmallFilePool::File& file : found) {
            executable->encryptedFiles.record(file.path, file.identity, now);
        }
        executableHit = executable->encryptedFiles.hitThreshold(now);
        // A process of an executable whose processes wait for the answer joins them, however
        // late it started: the answer is about all of them.
        std::lock_guard held(executable->alertLock);
        if (executable->isAlertPending) {
            // Written down (as one of the executable's processes) before it is stopped.
            line->writeDown();
            response.suspendProcess(*process);
            return std::nullopt;
        }
    }
    if (!processHit && !ancestorHit && !executableHit) {
        return std::nullopt;
    }
    // The narrowest offender that crossed: the process, then the family up to its untrusted
    // ancestor, then every process of its executable. A process gone before it could be
    // stopped leaves the next of them that crossed.
    event->ancestorTriggered = !processHit && ancestorHit;
    event->executableTriggered = !processHit && !ancestorHit;
    if (auto ticket = suspend(event)) {
        return ticket;
    }
    if (processHit && process->endedBeforeItsStop && executableHit) {
        event->ancestorTriggered = false;
        event->executableTriggered = true;
        return suspend(event);
    }
    return std::nullopt;
}

void Queue::askAndRespond(const EventPtr& event, Ticket ticket)
{
    // From here on this job only waits: for its turn, then for the user.
    const WorkPool::BlockingScope waitsForTheUser;
    line->awaitTurn(ticket);
    const ProcessPtr& subject = event->ancestorTriggered ? event->process->untrustedAncestor : event->process;
    unsigned answer;
    counters->count(Counter::alertsRaised); // once, however often it is asked
    // No answer is not "Terminate" nor "Allow": the offender stays stopped and is asked again,
    // as long as it is there to be asked about.
    while ((answer = alertUser(event)) == unanswered) {
        std::this_thread::sleep_for(askAgainPause);
        if (!event->executableTriggered && signaller(subject->identity(), 0) == ESRCH) {
            answer = terminateAnswer;
            break;
        }
    }
    // Named before the answer acts: an "Allow" empties the records of the files.
    const AlertHistory::Entry answered = historyEntry(*event, "answered", answer == allowAnswer ? "allow" : "terminate");
    {
        std::lock_guard guard(objectLock);
        if (event->executableTriggered) {
            // Its processes started after the answer are counted afresh.
            Binary& executable = *event->process->binary;
            std::lock_guard held(executable.alertLock);
            executable.isAlertPending = false;
            response.processResponse(event, answer);
        } else {
            subject->wasReported = true;
            subject->isAlertPending = false;
            response.processResponse(event, answer);
        }
    }
    answerKeptOriginals(keptOriginals.get(), offenderOf(*event), answer != allowAnswer);
    history.add(answered);
    line->leave(ticket);
}

std::optional<AlertLine::Ticket> Queue::suspend(const EventPtr& event)
{
    const ProcessPtr& process = event->process;
    if (event->executableTriggered) {
        return suspendExecutable(event);
    }
    if (event->ancestorTriggered) {
        return suspendFamily(event);
    }
    logDirect("BRIGHTMOOR TIDEWALL?: " + programName(*process) + " is quickly creating encrypted files");
    line->writeDown(offendersOf(event));
    // Marked before the stop, so that no other hold on it (the outcome rule's early one) lets
    // it go on between the stop and the mark.
    process->isAlertPending = true;
    if (const int error = response.suspendProcess(*process)) {
        process->isAlertPending = false;
        // One that could not be stopped tries again at its next file. One that is gone is
        // asked about only through its family, when that goes on; else its files are logged.
        if (error != ESRCH) {
            return std::nullopt;
        }
        process->endedBeforeItsStop = true;
        if (process->untrustedAncestor && !process->execedFromUntrustedAncestor()) {
            event->ancestorTriggered = true;
            if (auto ticket = suspendFamily(event)) {
                return ticket;
            }
            event->ancestorTriggered = false;
        }
        logEndedBeforeItsStop(*process);
        return askAboutEnded(event, *process);
    }
    logDirect("BRIGHTMOOR TIDEWALL?: suspending and alerting user");
    forgetInExecutable(event, *process);
    return enterLine(event);
}

std::optional<AlertLine::Ticket> Queue::askAboutEnded(const EventPtr& event, Process& subject)
{
    // Nothing is left to stop, but what it changed can still be undone: the user decides.
    if (!keptOriginals || keptOriginals->changedCount(offenderOf(*event)) == 0) {
        return std::nullopt;
    }
    logDirect("BRIGHTMOOR TIDEWALL?: alerting user all the same: the documents it changed can be put back");
    subject.isAlertPending = true;
    forgetInExecutable(event, subject);
    return line->join(offendersOf(event));
}

void Queue::logEndedBeforeItsStop(const Process& offender) const
{
    const std::string program = offender.binary          ? programName(offender)
                                : offender.path.empty() ? std::string("(unknown program)")
                                                        : visibleText(offender.path);
    logDirect("BRIGHTMOOR TIDEWALL?: ended before it could be stopped: " +
              offenderText(program, offender.pid, offender.encryptedFilePaths()));
}

void Queue::forgetInExecutable(const EventPtr& event, const Process& subject) const
{
    if (const BinaryPtr executable = untrustedExecutable(*event->process)) {
        executable->encryptedFiles.forget(subject.encryptedFileRecord());
    }
}

std::optional<AlertLine::Ticket> Queue::suspendFamily(const EventPtr& event)
{
    const ProcessPtr& process = event->process;
    const ProcessPtr& ancestor = process->untrustedAncestor;
    if (ancestor->wasReported || ancestor->isAlertPending) {
        return std::nullopt;
    }
    logDirect("BRIGHTMOOR TIDEWALL?: " + programName(*ancestor) + " (ancestor of " + programName(*process) +
              ") has childen quickly creating encrypted files");
    // Asked about only when some of the family could be stopped.
    line->writeDown(offendersOf(event));
    ancestor->isAlertPending = true; // before the stop, as for a process alone
    if (response.sendSignalToAll(event, SIGSTOP) == 0) {
        ancestor->isAlertPending = false;
        ancestor->endedBeforeItsStop = true;
        logEndedBeforeItsStop(*ancestor);
        return askAboutEnded(event, *ancestor);
    }
    logDirect("BRIGHTMOOR TIDEWALL?: suspending and alerting user");
    forgetInExecutable(event, *ancestor);
    return enterLine(event);
}

std::optional<AlertLine::Ticket> Queue::suspendExecutable(const EventPtr& event)
{
    Binary& executable = *event->process->binary;
    std::lock_guard held(executable.alertLock);
    if (executable.isAlertPending) {
        return std::nullopt;
    }
    logDirect("BRIGHTMOOR TIDEWALL?: " + visibleText(executable.path) +
              " is quickly creating encrypted files in processes of its own");
    // Asked about even when every process of it is gone by now: the next one is held as it
    // starts, until the answer.
    logDirect("BRIGHTMOOR TIDEWALL?: suspending and alerting user");
    line->writeDown(offendersOf(event));
    executable.isAlertPending = true; // before the stop, as for a process alone
    response.signalExecutable(event, SIGSTOP, "suspend");
    return enterLine(event);
}

AlertLine::Ticket Queue::enterLine(const EventPtr& event)
{
    logDirect("BRIGHTMOOR TIDEWALL?: suspended " + describeOffender(*event));
    return line->join(offendersOf(event));
}

AlertLine::Offenders Queue::offendersOf(const EventPtr& event) const
{
    return [this, event] { return response.offendersOf(event); };
}

void Queue::askAgainAboutSuspended(ProcMonitor& monitor)
{
    const auto recordOf = [&](const platform::ProcessIdentity& identity) -> ProcessPtr {
        // Judged by the file it runs, reached through the process itself.
        const auto path = platform::getProcessPath(identity.pid);
        const auto executable = platform::ExecutableFile::ofProcess(identity.pid);
        BinaryPtr binary = path && executable ? monitor.binaryFor(*executable) : nullptr;
        if (!binary) {
            return nullptr;
        }
        auto process = std::make_shared<Process>();
        process->pid = identity.pid;
        process->startTime = identity.startTime;
        process->path = *path;
        process->binary = std::move(binary);
        return process;
    };
    std::vector<EventPtr> asked;
    for (const SuspendedOffender& offender : line->listed()) {
        const bool family = !offender.family.empty();
        const platform::ProcessIdentity& subjectIdentity = family ? offender.family.back() : offender.process;
        // The same process (pid and start time), and still stopped: anything else is not ours.
        if (!SuspendedProcesses::isStillStopped(subjectIdentity)) {
            continue;
        }
        ProcessPtr process = recordOf(offender.process);
        ProcessPtr subject = family ? recordOf(subjectIdentity) : process;
        if (!process || !subject) {
            continue;
        }
        if (family) {
            process->ancestors = offender.family;
            process->untrustedAncestor = subject;
        }
        for (const std::string& file : offender.files) {
            subject->recordEncryptedFile(file, std::nullopt);
        }
        logMsg(LOG_ERR, "asking again about " + std::to_string(subject->pid) + " (" + programName(*subject) +
                            "), suspended before the daemon restarted");
        auto event = std::make_shared<Event>(offender.files.empty() ? std::string() : offender.files.front(), process, 4);
        event->ancestorTriggered = family;
        subject->isAlertPending = true;
        asked.push_back(std::move(event));
    }
    std::vector<AlertLine::Offenders> offenders;
    for (const EventPtr& event : asked) {
        offenders.push_back(offendersOf(event));
    }
    const auto tickets = line->join(std::move(offenders)); // also drops what no longer waits
    for (std::size_t i = 0; i < asked.size(); ++i) {
        pool.submit([this, event = asked[i], ticket = tickets[i]] { askAndRespond(event, ticket); });
    }
}

std::size_t Queue::pendingAlerts() const
{
    return line->size();
}

unsigned Queue::alertUser(const EventPtr& event) const
{
    const bool family = event->ancestorTriggered;
    const bool executable = event->executableTriggered;
    const Process& process = *event->process;
    const Process& subject = family ? *process.untrustedAncestor : process;

    // Named by what they run: for a script, the script rather than its interpreter. A process
    // that became another program by exec is one process, not a family.
    const std::string name = lastPathComponent(programName(subject));
    const bool kids = family && !process.execedFromUntrustedAncestor();
    const std::string header = executable ? name + "'s processes are \U0001F512'ing files!"
                               : kids     ? name + "'s kids are \U0001F512'ing files!"
                                          : name + " is \U0001F512'ing files!";
    std::string message = "proc: (" + std::to_string(subject.pid) + ") " + programName(subject) + "\r\nsign: " +
                    (subject.binary ? subject.binary->formatSigningInfo() : "(null)") + "\r\n\r\nfiles:";
    // One snapshot, so the list cannot change while the message is built. An "Allow" of an
    // earlier alert may have emptied an ancestor's record; the alert then lists no file.
    const auto paths = executable ? process.binary->encryptedFiles.paths() : subject.encryptedFilePaths();
    for (std::size_t i = 0; i < std::min<std::size_t>(paths.size(), 2); ++i) {
        message += "\r\n \u203A " + visibleText(paths[i]);
    }
    message += putBackLine(keptOriginals.get(), offenderOf(*event));
    const platform::DesktopAlert alert = alerter.alert(header, std::move(message), terminateButton, allowButton);

    const auto user = consoleUser->load();
    if (!user) {
        logMsg(LOG_ERR, "failed to show the alert (nobody is at the console)");
    }
    const platform::AlertAnswer answer = user ? alerter.show(alert, *user) : platform::AlertAnswer::notShown;
    alerter.noteQuestionOutcome(answer);
    if (answer == platform::AlertAnswer::notShown) {
        counters->count(Counter::alertsNotShown);
    }
    if (answer == platform::AlertAnswer::unanswered) {
        return unanswered;
    }
    return answer == platform::AlertAnswer::alternateButton ? allowAnswer : terminateAnswer;
}

