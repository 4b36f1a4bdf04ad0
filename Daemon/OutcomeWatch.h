#pragma once
// Watches what becomes of the console user's documents, whoever writes them: each write or
// removal in a document folder is judged (created, rewritten in place, or an original replaced
// by an unreadable sibling), a replacement by unreadable content is counted by the outcome
// detector, and an offence stops the writers with their authors and asks the user about the
// author, one alert at a time. "Allow" resumes them and approves the author only when it is an
// untrusted program of its own; "Terminate" kills them.
//
// Its questions wait in the alert line the other rules' questions wait in: one at a time.
//
// Locks, in the order they are taken: userLock, packagedLock or earlyLock (each held for one
// look-up or one early hold), then the detector's and the document changes' own locks. None
// is held while a file is tested or a question is open; the alert line's lock is taken alone.
#include "Daemon/AuthorFinder.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/DocumentChanges.h"
#include "Daemon/Event.h"
#include "Daemon/OutcomeDetector.h"
#include "Daemon/WorkPool.h"
#include "Platform/FileEvents.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class OutcomeWatch {
public:
    // The daemon's: authors read from its process table and the package database.
    explicit OutcomeWatch(const DaemonServices& services);
    // With queries of the caller's, for tests.
    OutcomeWatch(const DaemonServices& services, AuthorFinder::Queries queries);
    ~OutcomeWatch();
    OutcomeWatch(const OutcomeWatch&) = delete;
    OutcomeWatch& operator=(const OutcomeWatch&) = delete;

    // Whether the event's file is one of the console user's documents.
    bool concerns(const Event& event);
    // The console user's uid, whose files a trusted writer's events are kept for.
    std::optional<std::uint32_t> documentOwner();

    // A document event the other rules did not test: tested on the watch's own workers.
    void examineLater(const EventPtr& event);
    // A document event, with the content verdict when it is known already; the file is still open.
    void examine(const EventPtr& event, std::optional<bool> unreadable = std::nullopt);
    // On the reading thread, before any test, whether or not the writer's record is ready: a
    // writer nothing vouches for (yet) that rewrites a second document in place is suspended at
    // once, and resumed once that document's test finds nothing to stop it for. Cheap: no file
    // is read. record is the writer's, when known.
    void holdEarly(const platform::ProcessIdentity& writer, const Process* record, const std::string& path,
                   const platform::EventFile& file, platform::FileEventKind kind);
    // Whether something besides its program drives the writer (see AuthorFinder): its
    // replacements would be charged to that.
    bool isDrivenByOthers(const Process& writer) const { return authors.isDrivenByOthers(writer); }
    // A name removed from a folder.
    void noteRemoved(const std::string& path);
    // Whether removals matter now (someone has documents at the console): otherwise they are
    // not even named.
    bool wantsRemovals() { return documentOwner().has_value(); }

private:
    struct ConsoleDocuments {
        std::shared_ptr<const std::string> name;
        std::uint32_t uid = 0;
        std::vector<std::string> folders;
    };
    // The console user's documents now, looked up again when the user changed.
    std::optional<ConsoleDocuments> consoleDocuments();
    // What the event did to a document, counted when it replaced one.
    void judge(const EventPtr& event, std::optional<bool>& unreadable);
    void countReplacement(std::uint32_t user, Replacement replacement);
    // Stops everyone the offence names, unless the other rules stop them already.
    bool stop(const Offence& offence);
    void askAndRespond(const Offence& offence);
    platform::AlertAnswer ask(const Offence& offence);
    // "Terminate" (or no answer) kills them, "Allow" resumes them and approves the author.
    void respond(const Offence& offence, platform::AlertAnswer answer);
    // Whether the writer, or one the author's replacement would stop, waits for an answer now
    // (or, with orAnswered, was asked about already).
    bool isStoppedForAnAnswer(const Author& author, bool orAnswered);
    bool isPackaged(const std::string& path, const std::optional<platform::FileOnDevice>& file);
    // Resumes a writer held early for this document, unless it is to stay stopped: at once when
    // the document is not lost, else after earlyHoldGrace, and in either case only once no rule
    // holds it for an answer. record is the writer's, when the table has it.
    void releaseEarlyHold(const platform::ProcessIdentity& writer, const ProcessPtr& record,
                          const std::optional<platform::FileOnDevice>& document, bool documentLost);
    static constexpr std::chrono::seconds earlyHoldGrace{2};
    static constexpr std::chrono::milliseconds markLookedAtAgain{250};
    // The longest a writer is held early without its document's test.
    static constexpr std::chrono::seconds earlyHoldLimit{5};

    const DaemonServices services;
    AuthorFinder authors;
    OutcomeDetector detector;
    DocumentChanges changes;
    std::mutex userLock;
    std::optional<ConsoleDocuments> documents;
    std::mutex packagedLock;
    std::map<platform::FileOnDevice, bool> packagedFiles;
    // Writers held early, and the documents each rewrote in place, by writer.
    struct EarlyWriter {
        std::vector<platform::FileOnDevice> documents;
        std::optional<platform::FileOnDevice> heldFor; // the document whose test decides
    };
    std::mutex earlyLock;
    std::map<std::pair<std::int32_t, unsigned long long>, EarlyWriter> earlyWriters;
    std::set<std::int32_t> heldForAnswer; // stopped for an open alert of these rules
    static constexpr std::size_t earlyWritersKept = 4096;
    std::atomic<bool> stopping{false};
    WorkPool pool; // destroyed first: its jobs use everything above
};
