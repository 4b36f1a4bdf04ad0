#include "Daemon/RoutineRaces.h"

#include "Shared/Logging.h"

namespace {

const char* whatHappened(RoutineRaces::Cause cause)
{
    switch (cause) {
    case RoutineRaces::Cause::executableGone:
        return "processes ended before their executable could be opened";
    case RoutineRaces::Cause::scriptGone:
        return "scripts could not be opened through the process that runs them";
    case RoutineRaces::Cause::writerUnknown:
        return "writers ended before they were known (their writes tested as untrusted)";
    case RoutineRaces::Cause::count:
        break;
    }
    return "";
}

} // namespace

RoutineRaces::RoutineRaces(std::function<Clock::time_point()> now_) : now(std::move(now_))
{
    const Clock::time_point start = now();
    for (Tally& tally : tallies) {
        tally.since = start;
    }
}

void RoutineRaces::note(Cause cause, const std::string& detail)
{
    bool first = false;
    std::size_t sum = 0;
    std::chrono::seconds over{};
    {
        std::lock_guard guard(lock);
        Tally& tally = tallies[static_cast<std::size_t>(cause)];
        first = tally.count++ == 0;
        const Clock::time_point current = now();
        if (current - tally.since >= summaryInterval) {
            sum = tally.count;
            over = std::chrono::duration_cast<std::chrono::seconds>(current - tally.since);
            tally = {0, current};
        }
    }
    if (first) {
        logMsg(LOG_DEBUG, detail);
    }
    if (sum) {
        logMsg(LOG_INFO, std::to_string(sum) + " " + whatHappened(cause) + " in the last " +
                             std::to_string(over.count()) + " s");
    }
}
