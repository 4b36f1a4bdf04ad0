#include "Daemon/Responder.h"

#include "Daemon/OffenderNames.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/Whitelist.h"
#include "Shared/Logging.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

void storeApproval(const Process& process, Whitelist* trustLists)
{
    if (process.binary && trustLists) {
        trustLists->updateApproved(*process.binary);
    }
}

// What an alert lists, and so what the file keeps: two files at most.
std::vector<std::string> firstFiles(std::vector<std::string> files)
{
    files.resize(std::min<std::size_t>(files.size(), 2));
    return files;
}

} // namespace

Responder::Responder(const DaemonServices& services)
    : signaller(services.signaller), processTable(services.processMonitor), trustLists(services.whitelist)
{
}

int Responder::suspendProcess(const Process& process) const
{
    const int error = signaller(process.identity(), SIGSTOP);
    if (error) {
        logMsg(LOG_ERR, "failed to suspend " + std::to_string(process.pid) + " (" + programName(process) +
                            "), with " + std::to_string(error));
    }
    return error;
}

std::vector<ProcessPtr> Responder::processesOfExecutable(const EventPtr& event) const
{
    const BinaryPtr executable = event->process->binary;
    std::vector<ProcessPtr> members = processTable ? processTable->processesOf(executable) : std::vector<ProcessPtr>{};
    // One that waits for its own answer gets that one.
    std::erase_if(members, [](const ProcessPtr& member) { return member->isAlertPending.load(); });
    const bool writerListed = std::any_of(members.begin(), members.end(), [&](const ProcessPtr& member) {
        return member->identity() == event->process->identity();
    });
    if (!writerListed) {
        members.push_back(event->process);
    }
    return members;
}

void Responder::signalExecutable(const EventPtr& event, int signal, const std::string& verb) const
{
    // Each one is signalled only as the very process it was: one that is gone fails alone.
    for (const ProcessPtr& member : processesOfExecutable(event)) {
        if (const int error = signaller(member->identity(), signal)) {
            logMsg(LOG_ERR, "failed to " + verb + " " + std::to_string(member->pid) + " (" + programName(*member) +
                                "), with " + std::to_string(error));
        }
    }
}

std::vector<SuspendedOffender> Responder::offendersOf(const EventPtr& event) const
{
    const Process& process = *event->process;
    if (event->executableTriggered) {
        // Each of its processes is kept as an offender of its own, to be asked about alone.
        const auto files = firstFiles(process.binary->encryptedFiles.paths());
        std::vector<SuspendedOffender> offenders;
        for (const ProcessPtr& member : processesOfExecutable(event)) {
            offenders.push_back({member->identity(), {}, files});
        }
        return offenders;
    }
    SuspendedOffender offender{process.identity(), {}, {}};
    const Process* subject = &process;
    if (event->ancestorTriggered) {
        subject = process.untrustedAncestor.load().get();
        offender.family = process.ancestors;
        // The chain the family signals walk: up to and including the untrusted ancestor.
        const auto end = std::find_if(offender.family.begin(), offender.family.end(),
                                      [&](const auto& member) { return member.pid == subject->pid; });
        if (subject->pid == process.pid) {
            offender.family = {subject->identity()};
        } else if (end != offender.family.end()) {
            offender.family.erase(end + 1, offender.family.end());
        } else {
            offender.family.push_back(subject->identity());
        }
    }
    offender.files = firstFiles(subject->encryptedFilePaths());
    return {std::move(offender)};
}

void Responder::processResponse(const EventPtr& event, unsigned response) const
{
    logDirect("BRIGHTMOOR TIDEWALL?: " + std::string(response == terminateAnswer ? "terminating " : "resuming ") +
              describeOffender(*event));
    const bool family = event->ancestorTriggered;
    const ProcessPtr& process = event->process;
    const ProcessPtr& subject = family ? process->untrustedAncestor : process;

    if (event->executableTriggered) {
        const BinaryPtr executable = process->binary;
        if (response != terminateAnswer) {
            logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)");
            executable->isApproved = true;
            executable->encryptedFiles.clear();
            signalExecutable(event, SIGCONT, "resume");
            storeApproval(*process, trustLists.get());
        } else {
            logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'terminate'");
            signalExecutable(event, SIGKILL, "kill");
        }
        return;
    }

    if (response != terminateAnswer) {
        logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)");
        if (subject->binary) {
            subject->binary->isApproved = true;
        }
        if (process->untrustedAncestor) {
            process->untrustedAncestor->clearEncryptedFiles();
        }
        if (const int error = signaller(subject->identity(), SIGCONT)) {
            logMsg(LOG_ERR, "failed to resume " + std::to_string(subject->pid) + " (" + programName(*subject) +
                                "), with " + std::to_string(error));
            // A family whose head has ended is still stopped below it: it gets the answer.
            if (!family || error != ESRCH) {
                return;
            }
        }
        // The image an untrusted one became by exec did that one's work: only the author is
        // approved.
        if (!process->execedFromUntrustedAncestor()) {
            storeApproval(*process, trustLists.get());
        }
        if (family) {
            sendSignalToAll(event, SIGCONT);
            storeApproval(*subject, trustLists.get());
        }
        return;
    }

    logDirect("BRIGHTMOOR TIDEWALL?: user responded with 'terminate'");
    if (const int error = signaller(subject->identity(), SIGKILL)) {
        logMsg(LOG_ERR, "failed to kill " + std::to_string(subject->pid) + " (" + programName(*subject) +
                            "), with " + std::to_string(error));
        if (!family || error != ESRCH) {
            return;
        }
    }
    if (family) {
        sendSignalToAll(event, SIGKILL);
    }
}

std::size_t Responder::sendSignalToAll(const EventPtr& event, int signal) const
{
    const Process& process = *event->process;
    std::size_t reached = 0;
    if (const int error = signaller(process.identity(), signal)) {
        logMsg(LOG_ERR, "failed to " + std::to_string(signal) + " child " + std::to_string(process.pid) + " (" +
                            programName(process) + "), (errno: " + std::to_string(error) + ")");
    } else {
        ++reached;
    }
    const auto signalMember = [this, signal, &reached](const platform::ProcessIdentity& member) {
        if (const int error = signaller(member, signal)) {
            logMsg(LOG_ERR, "failed to " + std::to_string(signal) + " child " + std::to_string(member.pid) +
                                " (errno: " + std::to_string(error) + ")");
        } else {
            ++reached;
        }
    };
    const ProcessPtr untrusted = process.untrustedAncestor;
    // None, or the untrusted image it replaced by exec: the family is the process alone.
    if (!untrusted || untrusted->pid == process.pid) {
        return reached;
    }
    const platform::ProcessIdentity subject = untrusted->identity();
    const auto end = std::find_if(process.ancestors.begin(), process.ancestors.end(), [&](const auto& member) {
        return member.pid == subject.pid &&
               (!member.startTime || !subject.startTime || member.startTime == subject.startTime);
    });
    // A chain that no longer leads to the untrusted ancestor (it ended, or the process was
    // handed on to another parent) holds none of its family: only the ancestor itself goes
    // with the process, never the strangers above them.
    if (end == process.ancestors.end()) {
        signalMember(subject);
        return reached;
    }
    std::for_each(process.ancestors.begin(), std::next(end), signalMember);
    return reached;
}
