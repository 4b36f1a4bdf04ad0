#include "Daemon/OutcomeWatch.h"

#include "Daemon/AlertLine.h"
#include "Daemon/OffenderDocuments.h"
#include "Daemon/content/ContentVerdict.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Whitelist.h"
#include "Platform/FileOrigin.h"
#include "Platform/FileReading.h"
#include "Platform/PackageDatabase.h"
#include "Platform/UserSession.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

namespace {

constexpr std::size_t documentsListed = 5;

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

AuthorFinder::Queries liveQueries(const DaemonServices& services)
{
    AuthorFinder::Queries queries;
    const std::shared_ptr<ProcMonitor> table = services.processMonitor;
    queries.recordOf = [table](const platform::ProcessIdentity& process) -> ProcessPtr {
        const ProcessPtr record = table ? table->findProcess(process.pid) : nullptr;
        return record && (!process.startTime || record->startTime == process.startTime) ? record : nullptr;
    };
    queries.ownPid = platform::ownProcessId();
    return queries;
}

// What the file of suspended processes keeps of an offence while it is stopped.
AlertLine::Offenders listedOffenders(const Offence& offence)
{
    // Each process stopped is listed alone: a daemon that starts again asks about each.
    return [toStop = offence.toStop, documents = offence.documents] {
        std::vector<SuspendedOffender> listed;
        for (const platform::ProcessIdentity& process : toStop) {
            listed.push_back({process, {}, documents});
        }
        return listed;
    };
}

} // namespace

OutcomeWatch::OutcomeWatch(const DaemonServices& services_) : OutcomeWatch(services_, liveQueries(services_)) {}

OutcomeWatch::OutcomeWatch(const DaemonServices& services_, AuthorFinder::Queries queries)
    : services(services_), authors([&] {
          if (!queries.isPackaged) {
              queries.isPackaged = [this](const std::string& path, const std::optional<platform::FileOnDevice>& file) {
                  return isPackaged(path, file);
              };
          }
          return AuthorFinder(std::move(queries));
      }())
{
}

OutcomeWatch::~OutcomeWatch()
{
    stopping = true; // a hold that waits for a rule's answer lets go
}

std::optional<OutcomeWatch::ConsoleDocuments> OutcomeWatch::consoleDocuments()
{
    const std::shared_ptr<const std::string> name = services.consoleUserName->load();
    if (!name) {
        return std::nullopt;
    }
    std::lock_guard guard(userLock);
    if (!documents || documents->name != name) {
        documents.reset();
        if (const auto user = platform::lookUpUser(*name)) {
            documents = ConsoleDocuments{name, user->uid,
                                         DocumentChanges::documentFolders(services.rootPrefix, user->name, user->home)};
        }
    }
    return documents;
}

std::optional<std::uint32_t> OutcomeWatch::documentOwner()
{
    const auto current = consoleDocuments();
    return current ? std::optional(current->uid) : std::nullopt;
}

bool OutcomeWatch::concerns(const Event& event)
{
    const auto current = consoleDocuments();
    return current && event.file && DocumentChanges::isDocumentPath(event.filePath, current->folders);
}

bool OutcomeWatch::isPackaged(const std::string& path, const std::optional<platform::FileOnDevice>& file)
{
    const std::optional<platform::FileOnDevice> identity = file ? file : platform::regularFileAt(path);
    if (!identity) {
        return false;
    }
    {
        std::lock_guard guard(packagedLock);
        if (const auto known = packagedFiles.find(*identity); known != packagedFiles.end()) {
            return known->second;
        }
    }
    // Listed by a package at that very path: only root changes such a file, and a user's own
    // code is what is looked for.
    const platform::PackageCheck check = platform::systemPackageDatabase().verify(path).check;
    const bool packaged = platform::regularFileAt(path) == identity && check != platform::PackageCheck::notListed &&
                          check != platform::PackageCheck::unreadable;
    std::lock_guard guard(packagedLock);
    packagedFiles[*identity] = packaged;
    return packaged;
}

void OutcomeWatch::examineLater(const EventPtr& event)
{
    pool.submit([this, event] {
        examine(event);
        event->file.reset();
    });
}

void OutcomeWatch::examine(const EventPtr& event, std::optional<bool> unreadable)
{
    judge(event, unreadable);
    const ProcessPtr writer = event->process->newestRecord();
    releaseEarlyHold(writer->identity(), writer, event->file.identity(), unreadable.value_or(false));
}

void OutcomeWatch::judge(const EventPtr& event, std::optional<bool>& unreadable)
{
    const auto current = consoleDocuments();
    if (!current || !event->file || !DocumentChanges::isDocumentPath(event->filePath, current->folders)) {
        return;
    }
    const ProcessPtr writer = event->process->newestRecord();
    const int fd = event->file.fd();
    const auto isUnreadable = [&] {
        if (!unreadable) {
            unreadable = judgeContent(fd, SizeFloor::none).encrypted;
        }
        return *unreadable;
    };
    const std::optional<platform::FileOnDevice> file = event->file.identity();
    const std::string& path = event->filePath;
    const DocumentChanges::Clock::time_point examinedAt = DocumentChanges::Clock::now();

    // An original cut down to nothing after its unreadable sibling appeared.
    if (file) {
        if (auto original = changes.takeIfTruncated(*file, event->file.size().value_or(0))) {
            countReplacement(current->uid, {original->path, original->file, std::move(original->author)});
            return;
        }
    }
    // Renamed over an original: replaced by what now holds its name.
    if (event->flags == 3) {
        if (auto original = changes.takeIfGone(path, file)) {
            if (isUnreadable()) {
                Author author = original->sibling == file ? std::move(original->author) : authors.authorOf(writer);
                countReplacement(current->uid, {original->path, original->file, std::move(author)});
            }
            return;
        }
    } else {
        // Rewritten in place: the file was there before its writer began.
        const std::optional<std::int64_t> started =
            writer->startTime ? platform::processStartedAt(*writer->startTime) : std::nullopt;
        if (DocumentChanges::existedBeforeWriter(platform::fileBirthTime(fd), started)) {
            if (isUnreadable()) {
                countReplacement(current->uid, {path, file, authors.authorOf(writer)});
            }
            return;
        }
    }
    // A new file: it threatens a readable file beside it whose name it carries.
    const std::string folder = parentOf(path);
    for (const std::string& name : DocumentChanges::originalNamesOf(nameOf(path))) {
        const std::string originalPath = folder + "/" + name;
        const std::optional<platform::FileOnDevice> original = platform::regularFileAt(originalPath);
        if (original == file) {
            continue;
        }
        if (!original) {
            // Removed before this file's event was read: replaced, whatever it held.
            if (changes.wasRemovedSince(originalPath, examinedAt - DocumentChanges::removalsKept) && isUnreadable()) {
                countReplacement(current->uid, {originalPath, std::nullopt, authors.authorOf(writer)});
                return;
            }
            continue;
        }
        if (!isUnreadable()) {
            return;
        }
        if (judgeContent(originalPath, SizeFloor::none).encrypted) {
            continue; // nothing readable to lose
        }
        changes.noteOriginal({originalPath, *original, platform::fileSizeAt(originalPath).value_or(0), path, file,
                              authors.authorOf(writer), examinedAt});
        // Removed while it was being noted: its removal may have gone by unseen.
        if (auto gone = changes.takeIfGone(originalPath, platform::regularFileAt(originalPath))) {
            countReplacement(current->uid, {gone->path, gone->file, std::move(gone->author)});
        }
        return;
    }
}

void OutcomeWatch::holdEarly(const platform::ProcessIdentity& writer, const Process* record, const std::string& path,
                             const platform::EventFile& file, platform::FileEventKind kind)
{
    // A writer being classified trusts nothing yet; one known trusted is left alone.
    ProcessPtr listed;
    if (!record && services.processMonitor) {
        listed = services.processMonitor->findProcess(writer.pid);
        record = listed && listed->startTime == writer.startTime ? listed.get() : nullptr;
    }
    const bool trusted = record && !record->isClassificationPending() && AuthorFinder::isTrustedWriter(*record);
    if (kind != platform::FileEventKind::contentModified || !file || !writer.startTime || trusted || (record && record->isAlertPending)) {
        return;
    }
    const auto current = consoleDocuments();
    if (!current || !DocumentChanges::isDocumentPath(path, current->folders) ||
        !DocumentChanges::existedBeforeWriter(platform::fileBirthTime(file.fd()),
                                              platform::processStartedAt(*writer.startTime))) {
        return;
    }
    const std::optional<platform::FileOnDevice> document = file.identity();
    if (!document) {
        return;
    }
    std::lock_guard guard(earlyLock);
    if (earlyWriters.size() >= earlyWritersKept) {
        // A flood of writers: only the recent ones matter, and those held now, whose release
        // looks for them.
        std::erase_if(earlyWriters, [](const auto& entry) { return !entry.second.heldFor; });
    }
    EarlyWriter& early = earlyWriters[{writer.pid, *writer.startTime}];
    if (std::find(early.documents.begin(), early.documents.end(), *document) == early.documents.end()) {
        early.documents.push_back(*document);
    }
    if (early.documents.size() == 2 && !early.heldFor) {
        // Listed before it is stopped, so that a daemon that ends while it is held leaves it
        // to the next one's question rather than stopped for good.
        services.alertLine->writeDown([writer, path] { return std::vector<SuspendedOffender>{{writer, {}, {path}}}; });
        if (services.signaller(writer, SIGSTOP) == 0) {
            early.heldFor = document;
            logMsg(LOG_INFO, "holding " + std::to_string(writer.pid) + " while its second rewritten document " +
                                 visibleText(path) + " is tested");
            // Should that test never come (the document removed meanwhile, protection paused),
            // the writer is not held for good.
            pool.submit([this, writer, document = *document] {
                const WorkPool::BlockingScope waits;
                std::this_thread::sleep_for(earlyHoldLimit);
                // Released by its identity, whether or not the table holds its record by now.
                ProcessPtr held = services.processMonitor ? services.processMonitor->findProcess(writer.pid) : nullptr;
                if (held && held->startTime != writer.startTime) {
                    held = nullptr;
                }
                releaseEarlyHold(writer, held, document, false);
            });
        }
    }
}

void OutcomeWatch::releaseEarlyHold(const platform::ProcessIdentity& writer, const ProcessPtr& record,
                                    const std::optional<platform::FileOnDevice>& document, bool documentLost)
{
    if (!writer.startTime || !document) {
        return;
    }
    {
        std::lock_guard guard(earlyLock);
        const auto early = earlyWriters.find({writer.pid, *writer.startTime});
        if (early == earlyWriters.end() || early->second.heldFor != document) {
            return;
        }
        early->second.heldFor.reset();
        early->second.documents.clear();
    }
    Author stillWriting;
    stillWriting.writer = record;
    stillWriting.toStop = {writer};
    // Stopped by a rule since, it stays stopped for its answer; one answered already goes on.
    // A rule marks its offender before it stops it, so one that stopped it while it was being
    // resumed is seen by the look after, and it is stopped again.
    const auto resume = [this, writer, stillWriting] {
        services.signaller(writer, SIGCONT);
        if (isStoppedForAnAnswer(stillWriting, false)) {
            services.signaller(writer, SIGSTOP);
        }
        services.alertLine->writeDown(); // no longer held
    };
    if (!documentLost && !isStoppedForAnAnswer(stillWriting, false)) {
        resume();
        return;
    }
    // Its document is lost: a rule is about to stop it, by another of its files whose test is
    // still running; it goes on only if none does by then. One marked by a rule is looked at
    // again until the mark goes: answered (and resumed or killed by then), or dropped by a rule
    // whose own stop failed, which leaves it to this hold.
    pool.submit([this, resume, stillWriting, documentLost] {
        const WorkPool::BlockingScope waits;
        if (documentLost) {
            std::this_thread::sleep_for(earlyHoldGrace);
        }
        while (isStoppedForAnAnswer(stillWriting, false) && !stopping) {
            std::this_thread::sleep_for(markLookedAtAgain);
        }
        resume();
    });
}

void OutcomeWatch::noteRemoved(const std::string& path)
{
    const auto current = consoleDocuments();
    if (!current || !DocumentChanges::isDocumentPath(path, current->folders)) {
        return;
    }
    changes.noteRemoval(path);
    if (auto original = changes.takeIfGone(path, platform::regularFileAt(path))) {
        countReplacement(current->uid, {original->path, original->file, std::move(original->author)});
    }
}

void OutcomeWatch::countReplacement(std::uint32_t user, Replacement replacement)
{
    logMsg(LOG_INFO, visibleText(replacement.path) + " was replaced by unreadable content (" +
                         visibleText(replacement.author.name) + ")");
    // Stopped already, by these rules or the others: what it did before the stop is that report's.
    if (isStoppedForAnAnswer(replacement.author, true)) {
        return;
    }
    std::optional<Offence> offence = detector.count(user, std::move(replacement));
    if (!offence || !stop(*offence)) {
        return;
    }
    pool.submit([this, offence = std::move(*offence)] {
        const WorkPool::BlockingScope waitsForTheUser;
        askAndRespond(offence);
    });
}

bool OutcomeWatch::isStoppedForAnAnswer(const Author& author, bool orAnswered)
{
    if (const ProcessPtr& writer = author.writer) {
        const BinaryPtr binary = writer->binary;
        const ProcessPtr ancestor = writer->untrustedAncestor;
        if (writer->isAlertPending || (orAnswered && writer->wasReported) || (binary && binary->isAlertPending) ||
            (ancestor && (ancestor->isAlertPending || (orAnswered && ancestor->wasReported)))) {
            return true;
        }
    }
    std::lock_guard guard(earlyLock);
    return std::any_of(author.toStop.begin(), author.toStop.end(),
                       [&](const platform::ProcessIdentity& process) { return heldForAnswer.contains(process.pid); });
}

bool OutcomeWatch::stop(const Offence& offence)
{
    // One the other rules suspended or reported already is theirs to ask about.
    const auto table = services.processMonitor;
    for (const platform::ProcessIdentity& process : offence.toStop) {
        const ProcessPtr record = table ? table->findProcess(process.pid) : nullptr;
        if (record && record->startTime == process.startTime && (record->isAlertPending || record->wasReported)) {
            return false;
        }
    }
    {
        std::lock_guard guard(earlyLock);
        for (const platform::ProcessIdentity& process : offence.toStop) {
            if (heldForAnswer.contains(process.pid)) {
                return false; // asked about already
            }
        }
        for (const platform::ProcessIdentity& process : offence.toStop) {
            heldForAnswer.insert(process.pid);
        }
    }
    logDirect("BRIGHTMOOR TIDEWALL?: " + visibleText(offence.author.path.empty() ? offence.author.name
                                                                                 : offence.author.path) +
              " is replacing the user's documents with unreadable content (" +
              std::to_string(offence.documents.size()) + " documents within " +
              (offence.longWindow ? "10 minutes" : "5 seconds") + ")");
    logDirect("BRIGHTMOOR TIDEWALL?: suspending and alerting user");
    services.alertLine->writeDown(listedOffenders(offence));
    for (const platform::ProcessIdentity& process : offence.toStop) {
        if (const int error = services.signaller(process, SIGSTOP); error && error != ESRCH) {
            logMsg(LOG_ERR, "failed to suspend " + std::to_string(process.pid) + ", with " + std::to_string(error));
        }
    }
    return true;
}

void OutcomeWatch::askAndRespond(const Offence& offence)
{
    AlertLine& line = *services.alertLine;
    const AlertLine::Ticket ticket = line.join(listedOffenders(offence));
    line.awaitTurn(ticket);
    const platform::AlertAnswer answer = ask(offence);
    respond(offence, answer);
    answerKeptOriginals(services.keptOriginals.get(), offenderOf(offence), answer != platform::AlertAnswer::alternateButton);
    line.leave(ticket);
    std::lock_guard held(earlyLock);
    for (const platform::ProcessIdentity& process : offence.toStop) {
        heldForAnswer.erase(process.pid);
    }
}

platform::AlertAnswer OutcomeWatch::ask(const Offence& offence)
{
    const Author& author = offence.author;
    const std::string header = visibleText(author.name) + " is \U0001F512'ing files!";
    std::string message = "proc: (" + std::to_string(author.process.pid) + ") " + visibleText(author.path) +
                          "\r\nsign: " + (author.approvable ? author.approvable->formatSigningInfo() : " packaged or a library, never approved") +
                          "\r\n\r\nfiles:";
    for (std::size_t i = 0; i < std::min(offence.documents.size(), documentsListed); ++i) {
        message += "\r\n \u203A " + visibleText(offence.documents[i]);
    }
    message += putBackLine(services.keptOriginals.get(), offenderOf(offence));
    const auto user = services.consoleUserName->load();
    services.counters->count(Counter::alertsRaised);
    const platform::AlertAnswer answer =
        user ? services.alerter.show(services.alerter.alert(header, message, "Terminate", "Allow"), *user)
             : platform::AlertAnswer::notShown;
    services.alerter.noteQuestionOutcome(answer);
    if (answer == platform::AlertAnswer::notShown) {
        services.counters->count(Counter::alertsNotShown);
    }
    return answer;
}

void OutcomeWatch::respond(const Offence& offence, platform::AlertAnswer answer)
{
    const Author& author = offence.author;
    if (answer == platform::AlertAnswer::alternateButton) {
        logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)");
        detector.allow(author.key);
        // Only the author's own program is approved, never a tool, shell or interpreter it used.
        if (author.approvable) {
            author.approvable->isApproved = true;
            if (services.whitelist) {
                services.whitelist->updateApproved(*author.approvable);
            }
        }
        for (auto process = offence.toStop.rbegin(); process != offence.toStop.rend(); ++process) {
            services.signaller(*process, SIGCONT);
        }
        return;
    }
    logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'terminate'");
    for (const platform::ProcessIdentity& process : offence.toStop) {
        if (const int error = services.signaller(process, SIGKILL); error && error != ESRCH) {
            logMsg(LOG_ERR, "failed to kill " + std::to_string(process.pid) + ", with " + std::to_string(error));
        }
    }
}
