#pragma once
// The line of questions put to the console user about suspended offenders, shared by every
// rule that stops one: one question at a time, in the order the offenders were stopped. A
// question left open for holdLimit no longer holds back the next one, which is shown beside
// it. The offenders in the line are kept in the file of suspended processes, so that a daemon
// that ends at any moment leaves no process stopped that the next run does not know of.
//
// Locks: lineLock alone, and always taken last. It is held to change the line and to write its
// file (which asks each place for its offenders, and so may take the process table's lock
// below it), never across a question. Callers may hold locks of their own while they call in
// (the queue's objectLock, an executable's alertLock).
#include "Daemon/SuspendedProcesses.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AlertLine {
public:
    using Clock = std::chrono::steady_clock;
    // What one place keeps in the file of suspended processes, asked each time it is written
    // (an executable's processes change while it waits). None: nothing is kept for it.
    using Offenders = std::function<std::vector<SuspendedOffender>()>;
    struct Place {
        Offenders offenders;
        std::optional<Clock::time_point> shownAt; // none while it waits for its turn
    };
    using Ticket = std::list<Place>::iterator;

    // The file of suspended processes under rootPrefix; holdLimit from the settings.
    explicit AlertLine(const std::string& rootPrefix);
    AlertLine(const std::string& rootPrefix, std::chrono::seconds holdLimit);
    AlertLine(const AlertLine&) = delete;
    AlertLine& operator=(const AlertLine&) = delete;

    // Takes a suspended offender into the line, behind every one already there.
    Ticket join(Offenders offenders);
    // Takes several into the line together, in their order, with one writing of the file
    // (which then lists them and what waits already, nothing else).
    std::vector<Ticket> join(std::vector<Offenders> offenders);
    // Writes the file again: with an offender about to be stopped when one is given (it is
    // listed before it is stopped), or with what the places list now.
    void writeDown(const Offenders& aboutToStop = {});
    // Waits until every question ahead of this one has been answered, or has been open for
    // holdLimit; then this one counts as shown.
    void awaitTurn(Ticket ticket);
    // The question was answered: the next one may be shown.
    void leave(Ticket ticket);

    // The offenders waiting for their answer or for their turn.
    std::size_t size() const;
    // What the file lists now (an earlier run's offenders, at start).
    std::vector<SuspendedOffender> listed() const { return suspendedProcesses.load(); }

    const std::chrono::seconds holdLimit;

private:
    void save(const Offenders& aboutToStop); // holding lineLock

    const SuspendedProcesses suspendedProcesses;
    mutable std::mutex lineLock;
    std::condition_variable lineChanged;
    std::list<Place> places;
};
