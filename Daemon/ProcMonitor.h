#pragma once
// The daemon's register of processes: the process table (pid to the latest published record)
// and the binary cache (one Binary per executable file, known by its identity), fed by the live process source, the
// listing of the processes already running at start, and the file monitor.
#include "Daemon/Binary.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/Process.h"
#include "Daemon/RoutineRaces.h"
#include "Daemon/WorkPool.h"
#include "Platform/ProcessEvents.h"
#include "Platform/ProcessTracepoints.h"
#include "Shared/Settings.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class Whitelist;

class ProcMonitor {
public:
    // Makes the record of an open executable: its signature inspected and classified against
    // the trust lists. Null when no record can be made; such a process is not published.
    using BinaryFactory = std::function<BinaryPtr(const platform::ExecutableFile& file)>;
    using Clock = std::chrono::steady_clock;

    // Which live source the monitor runs, and whether the processes of its own (the daemon's,
    // and those it starts) are left out in the kernel. A test that stands in for the daemon
    // watches the processes it starts itself.
    struct LiveSource {
        settings::ProcessSource preferred = settings::ProcessSource::tracepoints;
        bool leaveOutOwnProcesses = true;
        // Whether the system reports processes as they start at all (see
        // platform::querySystemCapabilities); where it does not, launch notices stand in.
        bool systemReportsProcesses = true;
    };

    // A safety net for ends that were never announced (lost notices): once the table holds
    // this many records, records at least recordLifetime old whose process is gone (no process
    // holds the pid, or another one does) are dropped.
    static constexpr std::size_t pruneThreshold = 1028;
    static constexpr std::chrono::seconds recordLifetime{60};
    // How long at most the record of an ended process stays to be found by the file events it
    // left, when the file monitor does not say that it has read them all sooner.
    static constexpr std::chrono::seconds endedRecordLinger{10};

    // The daemon classifies with Binary::init against its trust lists, which also judge the
    // records of executables that cannot be opened; tests hand in factories of their own. A
    // new process of an executable whose question is open is stopped through signaller.
    explicit ProcMonitor(BinaryFactory makeBinary = defaultBinaryFactory(nullptr),
                         std::function<Clock::time_point()> now = Clock::now,
                         std::shared_ptr<Whitelist> trustLists = nullptr,
                         LiveSource liveSource = {settings::processSource(), true, true},
                         Signaller signaller = platform::sendSignal);
    // Ends the live source and the start-up listing and waits for both.
    ~ProcMonitor();
    ProcMonitor(const ProcMonitor&) = delete;
    ProcMonitor& operator=(const ProcMonitor&) = delete;

    // Sets up the live process source where the system reports processes, then starts it and
    // the start-up listing on background workers; returns without waiting for either.
    void start();
    // Whether start() runs the live process source; otherwise launch notices stand in.
    bool usesLiveSource() const { return liveSource.systemReportsProcesses; }
    // Has the live source hand over, on the calling thread, the records it holds for its next
    // batch (the tracepoints'), so that every process made before now is in the table; the
    // connector reads each notice as it comes and holds none.
    void catchUpWithLiveSource();

    // The live source's loop: the kernel's tracepoints, or where they cannot load (said once
    // in the log) or are refused, the process connector. Returns only when the source cannot
    // be set up or has ended.
    void monitor();

    // Makes the record of a fork or exec the kernel reported (its identities and file are the
    // kernel's, so nothing of /proc is read for a file judged before), or hands an exit to
    // handleExit.
    void handleProcessEvent(platform::ProcessEvent&& event);

    // Completes the record (parent, ancestors, binary, untrusted ancestor) and publishes it.
    // The binary is that of the file the process executes (its executable, opened now through
    // the process), never of whatever its path names later. A file
    // met for the first time is classified off the calling thread, at most
    // classificationConcurrency at once: the record is published at once, pending, and
    // completed when its classification ends; one that cannot be classified is withdrawn. A
    // fork's record is made from its parent's (see completeForkFromParent). A record without
    // pid is dropped, and so is one without path, unless it announces a process that ended
    // before its notice was read and the table holds that process's record: it is made from
    // that record then (its family and start time), with a binary that trusts nothing.
    void handleNewProcess(const ProcessPtr& process);
    static constexpr std::size_t classificationConcurrency = 4;
    // How many waiting classifications hold their file open; the others open it again when
    // their turn comes.
    static constexpr std::size_t heldExecutablesLimit = 256;

    // Records every running process whose executable path can be found.
    void enumerateRunningProcesses();

    // The process has ended (any live process source calls this, in the kernel's order). Its
    // record leaves the live table at once, so that no later event is charged to it by its
    // pid, and stays findable (endedRecordOf) only while file events it left may still be
    // unread or its counting window holds files. A start time that differs from the record's
    // is another process's end; an unknown one (the process collected already) ends the
    // pid's record, which is the latest process of that pid the source announced.
    void handleExit(const platform::ProcessIdentity& ended);
    // Every file event made before this moment has been read: records of processes that ended
    // before it are needed by no unread event any more.
    void fileEventsReadUpTo(Clock::time_point moment);
    // The record of the pid's latest ended process, while it is kept, when it ended at
    // endedSince or later; null otherwise.
    ProcessPtr endedRecordOf(std::int32_t pid, Clock::time_point endedSince = {}) const;

    // Launch notices stand in for the live source at levels without one; this system has
    // none, which is logged.
    void setupAppMonitoring();

    // Records the process of an application launched from its bundle folder.
    void appLaunched(std::int32_t pid, const std::string& applicationPath);

    // The record published for the pid's live process, or null. Ended processes are not there.
    ProcessPtr findProcess(std::int32_t pid) const;

    // The pid of the process the monitor runs in: the daemon's.
    std::int32_t ownProcessId() const { return ownPid; }
    // The table as its records see it: findProcess and the daemon's pid.
    const ProcessTableLookup& tableLookup() const { return lookup; }

    // Whether the process is one the daemon started itself (an alert, an opener): its record
    // names the daemon as its parent. Only a pid the table has no record of yet is asked of
    // /proc.
    bool isOwnHelper(std::int32_t pid) const;

    // The records in the table whose executable is that very record.
    std::vector<ProcessPtr> processesOf(const BinaryPtr& binary) const;

    // Makes a complete record visible to every thread, replacing any earlier one for its pid;
    // an earlier one of another process (its pid handed on before its end was read) is kept
    // as ended.
    void publishProcess(const ProcessPtr& process);

    // The cached record of the executable file, or null.
    BinaryPtr findBinary(const platform::FileIdentity& identity) const;
    // The cached record of the executable file, made and cached now when there is none; null
    // when it cannot be made.
    BinaryPtr binaryFor(const platform::ExecutableFile& executable);

    static BinaryFactory defaultBinaryFactory(std::shared_ptr<Whitelist> trustLists);

    // The records kept: live processes', and ended ones still kept (see handleExit).
    std::size_t processCount() const;
    std::size_t endedProcessCount() const;
    // The executables and scripts in the binary cache.
    std::size_t binaryCount() const;
    // After the approvals of these paths changed: each cached record of one is approved
    // exactly when they say so now, so what a revoked program writes is tested again, and an
    // approval added by hand reaches the programs already known. Others are left alone (an
    // "Allow" being stored meanwhile above all).
    void reapplyApprovals(const std::set<std::string>& paths);

private:
    // The same with the executable opened already, when the record's path was read from it;
    // with none it is opened here.
    void handleNewProcess(const ProcessPtr& process, std::optional<platform::ExecutableFile> alreadyOpen);
    // Sets up the live source: the tracepoints unless refused or refused by the kernel (said
    // in the log), else the connector. False when neither can be had.
    bool openLiveSource();
    // Reads what the source set up delivers, until it ends.
    void readLiveSource();
    void pruneProcesses(); // holding processesLock
    void dropEndedRecords(); // holding processesLock
    // Keeps the record of a process that has ended among the ended ones; holding processesLock.
    void keepEnded(const ProcessPtr& record);
    // The script (or program) a process of an interpreter runs, opened as the process finds it;
    // file is null when it cannot be opened.
    struct InterpretedRun {
        std::shared_ptr<const platform::ExecutableFile> file;
        std::string name; // as the arguments give it
        bool isProgram;   // run by the loader: an executable, not a script
    };
    // The cached record of a script, made and cached now when there is none.
    BinaryPtr scriptFor(const platform::ExecutableFile& script);
    // None when the executable is no interpreter, or runs no file (a command string, standard
    // input, a prompt).
    std::optional<InterpretedRun> openInterpretedCode(const Process& process, const std::string& executablePath);
    // Sets the binary (that of the executable; for an interpreter, that of the code it runs)
    // and the untrusted ancestor;
    // waits for a pending ancestor only when mayWait. An untrusted image that the process
    // replaced by exec (previousImage) is its untrusted ancestor: the nearest author there is.
    void classify(const ProcessPtr& process, BinaryPtr executableBinary, const InterpretedRun* code, bool mayWait,
                  const ProcessPtr& previousImage);
    // A fork runs the image its parent ran: its record is made from the parent's record (parent:
    // the table's record of its pid) as soon as the fork is read, its chain, verdict and
    // untrusted ancestor included, without opening or walking anything of the child's, even when
    // the child has run its exec already (that exec's record comes next and replaces it). A
    // parent still being classified is waited for off the calling thread. Published here.
    void completeForkFromParent(const ProcessPtr& process, const ProcessPtr& parent);
    // The same for a process whose executable cannot be opened: a binary that trusts nothing.
    void classifyUnreadable(const ProcessPtr& process, bool mayWait, const ProcessPtr& previousImage);
    // Sets the untrusted ancestor of a process whose binary is to be binary: the image it
    // replaced by exec when that one is untrusted, else the untrusted ancestor that image had,
    // else the one its ancestry gives.
    void settleUntrustedAncestor(const ProcessPtr& process, const BinaryPtr& binary, bool mayWait,
                                 const ProcessPtr& previousImage);
    // The published record of the image that this record's process ran before its exec: the
    // same process (pid and start time), not a fork's record of it. Null when none.
    ProcessPtr previousImageOf(const Process& process) const;
    void withdrawProcess(const ProcessPtr& process);
    // Suspends a process that starts while the processes of its executable are suspended and
    // the user is asked about them: the answer reaches it with the others.
    void holdWhileExecutableAwaitsAnswer(const Process& process);
    bool hasPendingAncestor(const Process& process) const;

    struct Entry {
        ProcessPtr process;
        Clock::time_point published;
    };

    const BinaryFactory makeBinary;
    const std::function<Clock::time_point()> now;
    const std::int32_t ownPid;
    const std::shared_ptr<Whitelist> trustLists;
    const ProcessTableLookup lookup;
    std::atomic<bool> stopping{false};

    mutable std::recursive_mutex processesLock;
    std::unordered_map<std::int32_t, Entry> processes;
    std::size_t nextPruneAt = pruneThreshold;
    // Records of ended processes, in the order they ended, and the latest of each pid.
    struct EndedEntry {
        ProcessPtr process;
        Clock::time_point endedAt;
    };
    std::deque<EndedEntry> ended;
    std::unordered_map<std::int32_t, EndedEntry> endedByPid;
    Clock::time_point eventsReadUpTo{};

    std::atomic<std::size_t> heldExecutables{0};

    mutable std::recursive_mutex binariesLock;
    std::unordered_map<platform::FileIdentity, BinaryPtr, platform::FileIdentityHash> binaries;
    // Scripts, apart from executables: the graylist names interpreters, and a file handed to one
    // is judged as the code it is, never as an interpreter (nor the other way round).
    std::unordered_map<platform::FileIdentity, BinaryPtr, platform::FileIdentityHash> scripts;

    RoutineRaces races;
    const LiveSource liveSource;
    const Signaller signaller;
    settings::ProcessSource engaged = settings::ProcessSource::connector; // set up by openLiveSource
    platform::ProcessTracepoints kernelEvents;
    platform::ProcessEvents liveEvents;
    // Last: their workers end before what they use goes.
    WorkPool classifiers{classificationConcurrency};
    WorkPool pool;
};
