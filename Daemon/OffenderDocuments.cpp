#include "Daemon/OffenderDocuments.h"

#include "Shared/Logging.h"

namespace {

std::optional<platform::FileOnDevice> fileOf(const Process& process)
{
    if (!process.binary || !process.binary->fileIdentity) {
        return std::nullopt;
    }
    return platform::FileOnDevice{process.binary->fileIdentity->device, process.binary->fileIdentity->inode};
}

} // namespace

KeptWriter keptWriterOf(const Process& writer)
{
    KeptWriter kept{writer.identity(), std::nullopt, fileOf(writer)};
    if (const ProcessPtr ancestor = writer.untrustedAncestor.load()) {
        kept.untrustedAncestor = ancestor->identity();
    }
    return kept;
}

Offender offenderOf(const Event& event)
{
    const Process& process = *event.process;
    if (event.executableTriggered) {
        return {{process.identity()}, fileOf(process)};
    }
    Offender offender{{process.identity()}, std::nullopt};
    if (event.ancestorTriggered) {
        if (const ProcessPtr ancestor = process.untrustedAncestor.load()) {
            offender.processes.push_back(ancestor->identity());
        }
    }
    return offender;
}

Offender offenderOf(const Offence& offence)
{
    Offender offender{offence.toStop, std::nullopt};
    offender.processes.push_back(offence.author.process);
    return offender;
}

std::string putBackLine(const KeptOriginals* kept, const Offender& offender)
{
    const std::size_t changed = kept ? kept->changedCount(offender) : 0;
    if (changed == 0) {
        return "";
    }
    return "\r\n\r\nTerminate puts back " + std::to_string(changed) + (changed == 1 ? " document" : " documents") +
           " it changed.";
}

void answerKeptOriginals(KeptOriginals* kept, const Offender& offender, bool terminated)
{
    if (!kept) {
        return;
    }
    if (!terminated) {
        kept->release(offender);
        return;
    }
    std::size_t restored = 0, failed = 0;
    for (const PutBackResult& result : kept->restoreFor(offender)) {
        restored += result.outcome == PutBackResult::Outcome::restored;
        failed += result.outcome == PutBackResult::Outcome::failed;
    }
    if (restored || failed) {
        logMsg(failed ? LOG_ERR : LOG_NOTICE, "put back " + std::to_string(restored) + " documents the offender changed" +
                                                  (failed ? "; " + std::to_string(failed) + " could not be put back" : ""));
    }
}
