#pragma once
// Carries out what is decided about an offender of the encrypted-files rules: suspends,
// resumes or kills the process, its family (the chain up to its untrusted ancestor) or every
// live process of its executable, and stores an approval. Each process is signalled only as
// the very process it was (pid and start time); each failure is logged.
//
// Locks: none of its own. It is called holding the queue's objectLock (an answer) or an
// executable's alertLock (a process of it that starts while it waits), and takes below them
// the process table's lock (the executable's processes) and the encrypted files' locks (an
// "Allow" empties them).
#include "Daemon/DaemonServices.h"
#include "Daemon/Event.h"
#include "Daemon/SuspendedProcesses.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class ProcMonitor;
class Whitelist;

class Responder {
public:
    // The answers to a question: the default button ("Terminate") and the other ("Allow").
    static constexpr unsigned terminateAnswer = 0;
    static constexpr unsigned allowAnswer = 1;

    // Signals through the services' signaller, finds an executable's processes in their process
    // table (without one, only the writer) and stores approvals in their trust lists.
    explicit Responder(const DaemonServices& services);

    // Stops the process alone: 0, or the error (logged as "failed to suspend ...").
    int suspendProcess(const Process& process) const;
    // Kills the offender, or resumes it and stores the approval.
    void processResponse(const EventPtr& event, unsigned response) const;
    // Sends the signal to the event's process and its ancestors, nearest first, up to and
    // including its untrusted ancestor; when its chain does not lead there, to that ancestor
    // alone after the process. Returns how many of them it reached.
    std::size_t sendSignalToAll(const EventPtr& event, int signal) const;
    // Sends the signal to each live process of the writer's executable, logging
    // "failed to <verb> ..." for each failure.
    void signalExecutable(const EventPtr& event, int signal, const std::string& verb) const;
    // The live processes of the writer's executable: the table's (less those waiting for an
    // answer of their own), and the writer.
    std::vector<ProcessPtr> processesOfExecutable(const EventPtr& event) const;
    // What the file of suspended processes keeps of the event's offender: the process, its
    // family's chain as the signals walk it, or each process of its executable.
    std::vector<SuspendedOffender> offendersOf(const EventPtr& event) const;

private:
    const Signaller signaller;
    const std::shared_ptr<const ProcMonitor> processTable;
    const std::shared_ptr<Whitelist> trustLists;
};
