#pragma once
// Hands file events from the file-system monitor to the analysis, and runs the encrypted-files
// rules on them: the producer only appends and signals; one consumer thread filters the
// events in arrival order and passes each one that is accepted to a job of its own on the work
// pool, which tests the file and counts it. An offender is suspended the moment it crosses its
// threshold (by the responder); its question then waits in the alert line, which it shares
// with the other rules, and its answer is carried out by the responder.
//
// Locks, in the order they are taken: objectLock (a threshold decision with its suspension,
// and an answer carried out; never across a question), then an executable's alertLock, then
// the alert line's lock, the process table's and the encrypted files' locks. queueConditionLock
// guards the event queue alone and is never held with another.
#include "Daemon/AlertHistory.h"
#include "Daemon/AlertLine.h"
#include "Daemon/DaemonCounters.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/Event.h"
#include "Daemon/EventFifo.h"
#include "Daemon/Responder.h"
#include "Daemon/SmallFilePool.h"
#include "Daemon/WorkPool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KeptOriginals;
class OutcomeWatch;
class ProcMonitor;

class Queue {
public:
    using Filter = std::function<bool(const EventPtr&)>;
    using Job = std::function<void(const EventPtr&)>;

    // Starts the consumer at once, with shouldFullyProcess as the filter and processEvent as
    // the job. Alerts are shown through the services' alerter to their console user, and
    // approvals stored in their trust lists. The live processes of an executable are those of
    // their process table (and the writer itself); without one, only the writer. What it does
    // is counted into their counters; the suspended offenders are kept under their root prefix.
    explicit Queue(const DaemonServices& services);
    // The same with other operations: filter decides on the consumer's thread, one event at
    // a time; job runs for each accepted event on the pool.
    Queue(Filter filter, Job job, const DaemonServices& services = DaemonServices());
    // Lets the consumer finish the pending events and the pool its jobs, then joins them.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Called by the file-system monitor's thread; never waits for the analysis.
    void enqueue(EventPtr event);
    // The events of one read, in their order, with one wake of the consumer for all of them.
    void enqueue(std::vector<EventPtr>&& batch);

    // The consumer's cheap test: true when the writer is not trusted, has not been reported,
    // has no alert pending, and the file holds 1024 bytes or more.
    bool shouldFullyProcess(const EventPtr& event) const;
    // The part of that test that depends on the writer alone, in the same order (nobody at the
    // console, then the writer's trust): true when none of its events would pass, so they can
    // be dropped as they are read. Never true for a queue with a filter of the caller's.
    bool refusesEveryEventOf(const Process& writer) const;
    // True for an encrypting run of the system's zip or openssl.
    bool isEncryptionUtility(const EventPtr& event) const;
    // Tests the file, records it against the writer, its untrusted ancestor and its untrusted
    // executable, and on a threshold hit suspends the offender at once (the process before
    // its family, the family before its executable), then waits for its alert's turn, asks
    // the console user and carries out the answer. Only a job that suspended an offender
    // waits. A writer gone before the stop is not asked about: its family is when one of them
    // could be stopped, and its untrusted executable is (its next process is held as it
    // starts); otherwise its files are logged with what is known of it.
    void processEvent(const EventPtr& event);

    // Asks again about the offenders that an earlier run of the daemon suspended and had not
    // heard about when it ended: each one that still runs, as the same process, and is still
    // stopped gets a new alert in the line. Records are made through the monitor.
    void askAgainAboutSuspended(ProcMonitor& monitor);

    // Asks the console user about the event's offender and waits for the answer:
    // 0 ("Terminate", also when the question cannot be shown), 1 ("Allow"), or unanswered
    // (the alert program was killed, or no notification server it vouches for took the
    // question): then the offender stays suspended and is asked again.
    unsigned alertUser(const EventPtr& event) const;
    static constexpr unsigned unanswered = 2;
    // How long an unanswered question waits before it is asked again.
    static constexpr std::chrono::seconds askAgainPause{2};

    // Suspends, resumes and kills offenders, and carries out the answers.
    const Responder& responder() const { return response; }

    // How alerts are shown: "tidewall-alert" as the console user, "alertIcon.png" in the daemon
    // directory, the user's session under the services' root prefix.
    const Alerter alerter;
    // The offenders suspended and waiting for their answer (or for their turn to be asked).
    std::size_t pendingAlerts() const;

    // The pool's figures (workers, waiting jobs), for tests and benchmarks.
    const WorkPool& workPool() const { return pool; }

private:
    using Ticket = AlertLine::Ticket;
    // The filter's rules on the writer alone.
    bool refusedByItsWriter(const Process& process) const;

    void dequeue(); // the consumer loop
    // Counts an encrypted file for its writer, its untrusted ancestor and its executable, and
    // suspends the offender that crossed the threshold; its place in the line when there is
    // one to ask about. The files are this event's, or the small files of its writer found
    // encrypted together.
    std::optional<Ticket> recordAndSuspend(const EventPtr& event, const std::vector<SmallFilePool::File>& found);
    // A file under the writer rule's floor, of a writer the filter does not trust: its bytes
    // join the writer's small files (its family's), and the files they found encrypted
    // together count as the writer's encrypted files.
    void judgeWithTheWritersSmallFiles(const EventPtr& event);
    // After a suspension: its history entry, then the question and the answer.
    void respondToSuspension(const EventPtr& event, Ticket ticket);
    // Logs the detection and suspends the offender, one not reported nor asked about yet, and
    // takes it into the line; none when it is not to be asked about. Holding objectLock.
    std::optional<Ticket> suspend(const EventPtr& event);
    // The parts of suspend for a family and for an executable; holding objectLock.
    std::optional<Ticket> suspendFamily(const EventPtr& event);
    std::optional<Ticket> suspendExecutable(const EventPtr& event);
    // Drops the files of an offender asked about on its own from the writer's executable's
    // record: they are not counted twice.
    void forgetInExecutable(const EventPtr& event, const Process& subject) const;
    // Logs the files of an offender that ended before it could be stopped, once.
    void logEndedBeforeItsStop(const Process& offender) const;
    // Takes an offender that ended before it could be stopped (subject: the process, or the
    // family's untrusted ancestor) into the line all the same while originals of documents it
    // changed are kept, so that "Terminate" puts them back; none otherwise. Holding objectLock.
    std::optional<Ticket> askAboutEnded(const EventPtr& event, Process& subject);
    // The part of a job after the suspension: its turn, the alert, the response.
    void askAndRespond(const EventPtr& event, Ticket ticket);
    // Takes the suspended offender into the line and the file of suspended processes; holding
    // objectLock, so the line keeps the order of detection.
    Ticket enterLine(const EventPtr& event);
    // What the file of suspended processes keeps of the event's offender.
    AlertLine::Offenders offendersOf(const EventPtr& event) const;

    // Held for a threshold decision with its suspension, and for a response, never across an
    // alert. Always taken before any encryptedFiles lock.
    std::mutex objectLock;
    // The questions of every rule, one at a time; shared with the outcome watch.
    const std::shared_ptr<AlertLine> line;
    const Responder response;
    // Each suspension and answer, for `tidewall history` and the journal.
    const AlertHistory history;
    EventFifo eventQueue;
    std::mutex queueConditionLock;
    std::condition_variable queueCondition;
    bool stopping = false;
    const std::shared_ptr<DaemonCounters> counters;
    const std::shared_ptr<const ConsoleUserName> consoleUser;
    const Signaller signaller;
    const DaemonServices::Clock clock;
    const std::shared_ptr<OutcomeWatch> outcomeWatch; // shown every document event
    const std::shared_ptr<KeptOriginals> keptOriginals; // what offenders changed, put back on "Terminate"
    const Filter filter;
    const Job job;
    // Whether filter is shouldFullyProcess, whose writer part refusesEveryEventOf may apply early.
    bool usesTheWriterRules = false;
    WorkPool pool;          // destroyed before what its jobs use
    std::thread consumer;   // started last, joined first
};
