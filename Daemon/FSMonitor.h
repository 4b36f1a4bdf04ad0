#pragma once
// The file-system event monitor: turns every rename and content change on the machine into
// an event for the analysis queue, after dropping the ones that never matter. Live events and
// recorded streams (turned into the same file events, see KfsRecords) go the same way.
#include "Daemon/DaemonCounters.h"
#include "Daemon/Event.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/Process.h"
#include "Daemon/RoutineRaces.h"
#include "Platform/EventFile.h"
#include "Platform/FileEvents.h"
#include "Platform/ProcessQueries.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class OutcomeWatch;
class Queue;
namespace platform {
struct FileEvent;
}

class FSMonitor {
public:
    using Clock = std::chrono::steady_clock;
    // How long after its first event was read a writer that the live process source has not
    // announced is awaited before it is looked up by itself.
    static constexpr std::chrono::milliseconds processMonitorWait{1000};
    // While events are set aside, how often the reader looks whether their writers are ready,
    // when no event wakes it sooner.
    static constexpr std::chrono::milliseconds awaitedRecheck{10};

    // Makes the analysis queue from the services (which starts its worker) and waits for
    // unknown pids exactly where the process table runs a live process source. Writers are
    // looked up in the services' process table, and the monitor and its queue count into their
    // counters.
    explicit FSMonitor(const DaemonServices& services);
    // With a queue of the caller's; for tools and tests.
    FSMonitor(std::unique_ptr<Queue> eventQueue, bool waitForProcessMonitor, const DaemonServices& services);
    ~FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    // Reads the live file events for good. Returns only when they cannot be watched at all,
    // logging why. The reading thread never waits for a writer: the poll's timeout serves the
    // events set aside. engaged is called once, on this thread, when the marks are in place.
    void monitor(const std::function<void()>& engaged = {});

    // One file event (live, or of a recorded stream) through the filters, in order. The
    // writer's record is looked up once; an event read unnamed whose writer is known,
    // classified and refused by the queue's filter whatever it writes is dropped there, unnamed
    // (unless it is of the console user's documents), and one kept is named by source, the live
    // source that read it (without one it is dropped), then dropped if it is of the daemon's own
    // helpers. Then the path
    // filters: no path, pid 0, the last path again, ignored names; then the writer's readiness,
    // then whether anyone is at the console. What is left becomes an event on the queue, with
    // the file when the live source holds it open (a recorded one has only its path). readAt
    // is when it came from the kernel. A live file whose path cannot be given goes on under its
    // identity ("(device 8:1, inode 1234)"), so it is tested and counted against its writer
    // like any other. An event whose writer is not ready (see handOnReady) is set aside; what
    // is ready now, this event or earlier ones, goes to the queue before this returns.
    void handleFileEvent(platform::FileEvent&& event, Clock::time_point readAt = Clock::now(),
                         platform::FileEvents* source = nullptr);
    // The events of one read the same way, in order, with what is ready handed to the queue
    // in one batch.
    void handleFileEvents(std::vector<platform::FileEvent>& batch, Clock::time_point readAt = Clock::now(),
                          platform::FileEvents* source = nullptr);

    // Hands to the queue, in one batch, the events set aside whose writer is ready by now:
    // a writer's events go on in the order they came, once its record is published and
    // classified. A writer the live process source has not announced processMonitorWait after
    // its first event is looked up by itself (and recorded); one that has ended by then is
    // still analysed, under a record that trusts nothing. A classification still pending
    // Process::classificationWait after the first event is not awaited further: the events go
    // on trusting nothing, with the delay logged. Every wait runs from the event's arrival,
    // so a backlog of unknown writers cannot add up to seconds of delay for the events behind.
    void handOnReady(Clock::time_point now = Clock::now());
    // Whether any event is set aside.
    bool hasAwaitedEvents() const { return !awaited.empty(); }

    std::unique_ptr<Queue> eventQueue;
    bool waitForProcessMonitor;
    const std::shared_ptr<DaemonCounters> counters;

private:
    // An event past the filters, waiting for its writer.
    struct HeldEvent {
        platform::FileEventKind kind;
        std::string path;
        platform::EventFile file;
        bool writtenWithSomeoneAtTheConsole; // a write made while nobody was there is never analysed
    };
    // A writer whose events are set aside, in the order they came.
    struct AwaitedWriter {
        platform::ProcessIdentity seen; // the process holding the pid when its first event was read
        Clock::time_point firstReadAt;
        ProcessPtr record;    // once found or made
        std::vector<HeldEvent> events;
        // The kernel's word on the writer, where it gave one.
        std::optional<platform::EventWriter> named;
        // What the source had read up to before this writer's first event was read: its
        // process ended after that.
        Clock::time_point readUpToBefore;
    };

    // The record of the event's writer as the event is read: of the process the kernel named
    // (see recordOfNamedWriter), or of the pid's process while no other holds the pid; null
    // while there is none.
    ProcessPtr recordAsRead(const platform::FileEvent& event) const;
    // Whether the pid is of a process the daemon started itself; asked once per run of a
    // writer's events in a batch.
    bool isOwnHelper(std::int32_t pid);
    // An event through the path filters: on to the batch when its writer is ready (known: its
    // record as read, and whether that is settled), else set aside.
    void admit(platform::FileEvent& event, ProcessPtr known, bool settled, Clock::time_point readAt);
    // The record of the writer the kernel named, or null while there is none: for a live
    // writer, the table's record of that very process (pid and start time) running the file
    // it runs; for an ended one, the record of the pid's process unless another process holds
    // the pid now, else the pid's latest ended record.
    // readUpToBefore: what the source had read before the event was: a process that ended
    // earlier left no event unread. Only for a writer whose start time is gone; one named by
    // its start time is its ended record whenever it ended.
    ProcessPtr recordOfNamedWriter(const platform::EventWriter& writer, Clock::time_point readUpToBefore = {}) const;
    // Whether the events of the named writer may go on under record: it is classified and, for
    // a writer that has ended under a record that would drop its events, its end has been
    // announced (so every notice of it before its end has been read), or the wait for that is
    // over.
    bool isSettled(const Process& record, const platform::EventWriter* named, bool waitIsOver) const;
    // The writer's record once its events may go on at now; null while they wait.
    ProcessPtr readyRecord(std::int32_t pid, AwaitedWriter& writer, Clock::time_point now);
    // The record of a writer never announced: made now from the pid's executable while the pid
    // is still the process seen, else that of the ended process (see endedWriterRecord). ran:
    // the file the writer ran as its event was read, where that was seen.
    ProcessPtr recordOfUnannounced(const platform::ProcessIdentity& seen, Clock::time_point now,
                                   const std::optional<platform::FileIdentity>& ran = std::nullopt);
    // The record that stands for an ended writer, one per process, so that all its files count
    // together: it trusts nothing and is not published, since its pid may be another's by now.
    // Kept while its events come, and for the counting window after the last one. When the
    // file it ran is an untrusted one the binary cache knows from another run of it, the
    // record is of that file, so that its runs count together.
    ProcessPtr endedWriterRecord(const platform::ProcessIdentity& seen, Clock::time_point now,
                                 const std::optional<platform::FileIdentity>& ran = std::nullopt);
    // The ended writer's record when the pid still names no other process; null otherwise.
    ProcessPtr endedWriterOf(std::int32_t pid, Clock::time_point now);
    // The process that holds the pid now, looked up at most once per holderRecheck: the kernel
    // hands pids out in turn, so a pid names the process it named a moment ago unless every
    // other pid was handed out meanwhile.
    platform::ProcessIdentity currentHolder(std::int32_t pid) const;
    // Whether the record is that of the pid's current holder, or the pid names no process now
    // (its writer has ended, and the record is the best there is).
    bool holdsItsPid(const Process& record) const;
    // The event for the queue's next batch, unless nobody is at the console.
    void addToBatch(HeldEvent&& held, const ProcessPtr& writer);
    // A first write to a file that stays open: a writer nothing vouches for may be held at once
    // (see OutcomeWatch::holdEarly); its test comes later as an event of its own.
    void noteModifying(const platform::FileEvent& event, const ProcessPtr& record);

    struct EndedWriter {
        ProcessPtr record;
        Clock::time_point lastEventAt;
    };

    FileEventFilter filter;
    RoutineRaces races;
    Clock::time_point lastCaughtUpTo{};
    std::unordered_map<std::int32_t, AwaitedWriter> awaited;
    std::unordered_map<std::int32_t, EndedWriter> endedWriters;
    std::vector<EventPtr> ready; // the next batch for the queue
    std::pair<std::int32_t, bool> helperOf{}; // the last writer asked about in this batch
    struct Holder {
        std::optional<unsigned long long> startTime; // none: the pid named no process
        Clock::time_point lookedUpAt;
    };
    static constexpr std::chrono::milliseconds holderRecheck{100};
    mutable std::unordered_map<std::int32_t, Holder> holders;
    const std::shared_ptr<ProcMonitor> processTable;
    const std::shared_ptr<const ConsoleUserName> consoleUser;
    const std::shared_ptr<OutcomeWatch> outcomeWatch; // told of removals; null: none watched
    const std::string rootPrefix;
    const std::shared_ptr<const ProtectionPause> pause;
};
