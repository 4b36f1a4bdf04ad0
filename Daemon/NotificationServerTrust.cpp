#include "Daemon/NotificationServerTrust.h"

#include "Daemon/Binary.h"
#include "Daemon/ProcMonitor.h"
#include "Daemon/TrustPolicy.h"
#include "Platform/ConsoleUser.h"
#include "Shared/VisibleText.h"

std::optional<std::string> whyNotVouchedFor(const ProcMonitor* processTable, const platform::ProcessIdentity& server)
{
    const std::string pid = std::to_string(server.pid);
    const ProcessPtr record = processTable ? processTable->findProcess(server.pid) : nullptr;
    if (!record || !record->startTime || record->startTime != server.startTime) {
        return "the daemon has no record of process " + pid;
    }
    const std::string named = (record->binary ? visibleText(record->binary->path) : "(null)") + " (" + pid + ")";
    if (record->isClassificationPending()) {
        return named + " is still being judged";
    }
    const ProcessPtr ancestor = record->untrustedAncestor;
    const bool offender = record->isAlertPending || record->wasReported ||
                          (record->binary && record->binary->isAlertPending) ||
                          (ancestor && (ancestor->isAlertPending || ancestor->wasReported));
    if (offender) {
        return named + " is an offender or of an offender's family";
    }
    if (!trust_policy::trustsWriter(record->binary.load().get(), ancestor != nullptr)) {
        return named + " is not trusted";
    }
    return std::nullopt;
}

platform::NotificationServerCheck notificationServerCheck(std::shared_ptr<const ProcMonitor> processTable)
{
    return [processTable = std::move(processTable)](const platform::ProcessIdentity& server) {
        if (auto why = whyNotVouchedFor(processTable.get(), server)) {
            return why;
        }
        return platform::ConsoleUser::whyNotInConsoleSession(server);
    };
}
