#include "Daemon/UnprovenWriters.h"

#include "Daemon/AuthorFinder.h"
#include "Daemon/TrustPolicy.h"

UnprovenWriters::UnprovenWriters(Sources sources_) : sources(std::move(sources_)) {}

bool UnprovenWriters::isUnproven(const platform::ProcessIdentity& writer)
{
    if (!writer.startTime) {
        return true;
    }
    const auto isComplete = [&](const ProcessPtr& record) {
        return record && record->startTime == writer.startTime && !record->isClassificationPending();
    };
    ProcessPtr record = sources.recordOf ? sources.recordOf(writer.pid) : nullptr;
    const auto started = sources.now();
    bool madeDirectly = false;
    for (const auto giveUp = started + recordGrace; !isComplete(record) && sources.now() < giveUp;) {
        if (!record && !madeDirectly && sources.recordDirectly && sources.now() >= started + sources.liveSourceHold) {
            sources.recordDirectly(writer);
            madeDirectly = true;
            // Made at once where it could be: looked at again without a pause.
            record = sources.recordOf ? sources.recordOf(writer.pid) : nullptr;
            continue;
        }
        sources.pause();
        record = sources.recordOf ? sources.recordOf(writer.pid) : nullptr;
    }
    if (!isComplete(record) || record->isAlertPending || record->wasReported || !trust_policy::trustsWriter(record->binary.load().get(), record->untrustedAncestor.load() != nullptr) ||
        !AuthorFinder::isTrustedWriter(*record)) {
        return true;
    }
    if (!sources.isDrivenByOthers) {
        return false;
    }
    const auto key = std::pair{writer.pid, *writer.startTime};
    const Clock::time_point now = sources.now();
    {
        std::lock_guard guard(lock);
        const auto found = checked.find(key);
        if (found != checked.end() && found->second.record.lock() == record && now - found->second.at < drivenRecheck) {
            return found->second.driven;
        }
    }
    const bool driven = sources.isDrivenByOthers(*record);
    std::lock_guard guard(lock);
    if (checked.size() >= checkedKept) {
        checked.clear(); // a flood of writers: only the recent ones matter
    }
    checked[key] = {record, now, driven};
    return driven;
}
