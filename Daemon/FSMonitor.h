#pragma once
// The file-system event monitor: turns every rename and content change on the machine into
// an event for the analysis queue, after dropping the ones that never matter. One loop over
// (event type, pid, path) records serves both the live kernel source and recorded streams.
#include "Daemon/DaemonCounters.h"
#include "Daemon/DaemonServices.h"
#include "Daemon/FileEventFilter.h"
#include "Daemon/Process.h"
#include "Platform/EventFile.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

class Queue;
struct kfs_event_a;
namespace platform {
struct FileEvent;
}

class FSMonitor {
public:
    using Clock = std::chrono::steady_clock;
    // How long after an event was read its writer is waited for, at most 100 looks 10 ms apart.
    static constexpr std::chrono::milliseconds processMonitorWait{1000};
    using RecordHandler = std::function<void(const kfs_event_a& record, const std::optional<std::string>& path)>;

    // Makes the analysis queue from the services (which starts its worker) and waits for
    // unknown pids exactly where the live process source runs: platform level 10.12 or later
    // with bugfix 4 or later. Writers are looked up in the services' process table, and the
    // monitor and its queue count into their counters.
    explicit FSMonitor(const DaemonServices& services);
    // With a queue of the caller's; for tools and tests.
    FSMonitor(std::unique_ptr<Queue> eventQueue, bool waitForProcessMonitor, const DaemonServices& services);
    ~FSMonitor();
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    // Reads the live file events for good. Returns only when they cannot be watched at all,
    // logging why.
    void monitor();

    // One record through the filters, in order: no path, pid 0, the last path again, ignored
    // names; then the writer's process, then whether anyone is at the console. What is left
    // becomes an event on the queue, with the file when the live source holds it open (a
    // recorded record has only its path). readAt is when the record came from the kernel.
    void handleRecord(const kfs_event_a& record, const std::optional<std::string>& path,
                      Clock::time_point readAt = Clock::now(), platform::EventFile file = {});

    // True when the writer is known, classified, and refused by the queue's filter whatever
    // it wrote: the live source then drops its events as it reads them.
    bool refusesEveryEventOf(std::int32_t pid) const;

    // A live file event through handleRecord, as the record of its kind and pid with its path
    // and its open file; a lost-events marker has no path. A file whose path cannot be given
    // goes on under its identity ("(device 8:1, inode 1234)"), so it is tested and counted
    // against its writer like any other.
    void handleFileEvent(platform::FileEvent&& event, Clock::time_point readAt = Clock::now());

    // The writer's record from the process table, or one made now from the pid's executable;
    // null when the process is gone. A record whose classification is pending is waited for
    // until classificationWait after readAt; past that it is handed on as it is (trusting
    // nothing), with the delay logged. When the live process source is used, a pid it has not
    // announced yet is looked for again every 10 ms until a second after readAt: the wait
    // runs from the event's arrival, so a backlog of unknown writers cannot add up to
    // seconds of delay for every event behind them.
    ProcessPtr getProcessObject(std::int32_t pid, Clock::time_point readAt = Clock::now());

    // Hands each record of a buffer of recorded kernel records to handle, in order, with its
    // path as advance2Next reads it.
    static void forEachRecord(std::span<const uint8_t> buffer, const RecordHandler& handle);

    // Reads the record that starts at currentOffsetPtr in a buffer of recorded kernel records
    // and leaves the offset at the start of the next one. Returns the record's path (a
    // rename's destination), or none for a dropped-events record, a path that is not UTF-8,
    // or a record cut short by the end of the buffer, which ends the buffer.
    static std::optional<std::string> advance2Next(std::span<const uint8_t> buffer, size_t& currentOffsetPtr);

    // True for files named "window_" followed by anything and ending ".data", in any folder.
    static bool shouldIgnore(const std::string& path);

    std::unique_ptr<Queue> eventQueue;
    bool waitForProcessMonitor;
    const std::shared_ptr<DaemonCounters> counters;

private:
    static ProcessPtr classified(ProcessPtr process, Clock::time_point readAt);

    FileEventFilter filter;
    const std::shared_ptr<ProcMonitor> processTable;
    const std::shared_ptr<const ConsoleUserName> consoleUser;
    const std::string rootPrefix;
};
