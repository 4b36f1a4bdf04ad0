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
    const auto look = [&] { return sources.recordOf ? sources.recordOf(writer.pid) : nullptr; };
    // What the live source holds may be this writer's exec: a record of the image it ran
    // before would pass a script's packaged child for what it was.
    if (sources.catchUpWithLiveSource) {
        sources.catchUpWithLiveSource();
    }
    ProcessPtr record = look();
    if (!record && sources.recordDirectly) {
        sources.recordDirectly(writer);
        record = look();
    }
    for (const auto giveUp = sources.now() + recordGrace; !isComplete(record) && sources.now() < giveUp;) {
        sources.pause();
        record = look();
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
