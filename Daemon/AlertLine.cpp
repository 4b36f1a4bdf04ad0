#include "Daemon/AlertLine.h"

#include "Shared/Settings.h"

#include <algorithm>

AlertLine::AlertLine(const std::string& rootPrefix) : AlertLine(rootPrefix, settings::alertHoldLimit()) {}

AlertLine::AlertLine(const std::string& rootPrefix, std::chrono::seconds holdLimit_)
    : holdLimit(holdLimit_), suspendedProcesses(SuspendedProcesses::pathsUnder(rootPrefix))
{
}

AlertLine::Ticket AlertLine::join(Offenders offenders)
{
    std::vector<Offenders> one;
    one.push_back(std::move(offenders));
    return join(std::move(one)).front();
}

std::vector<AlertLine::Ticket> AlertLine::join(std::vector<Offenders> offenders)
{
    std::lock_guard guard(lineLock);
    std::vector<Ticket> tickets;
    for (Offenders& of : offenders) {
        places.push_back({std::move(of), std::nullopt});
        tickets.push_back(std::prev(places.end()));
    }
    save({});
    return tickets;
}

void AlertLine::writeDown(const Offenders& aboutToStop)
{
    std::lock_guard guard(lineLock);
    save(aboutToStop);
}

void AlertLine::save(const Offenders& aboutToStop)
{
    std::vector<SuspendedOffender> offenders;
    const auto add = [&](const Offenders& of) {
        if (of) {
            auto more = of();
            offenders.insert(offenders.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    };
    for (const Place& place : places) {
        add(place.offenders);
    }
    add(aboutToStop);
    suspendedProcesses.save(offenders);
}

void AlertLine::awaitTurn(Ticket mine)
{
    std::unique_lock guard(lineLock);
    for (;;) {
        // The question may open once each one ahead of it is open and has been for the limit.
        std::optional<Clock::time_point> heldUntil = Clock::time_point::min();
        for (auto ahead = places.begin(); ahead != mine && heldUntil; ++ahead) {
            heldUntil = ahead->shownAt ? std::optional(std::max(*heldUntil, *ahead->shownAt + holdLimit)) : std::nullopt;
        }
        const auto now = Clock::now();
        if (heldUntil && *heldUntil <= now) {
            mine->shownAt = now;
            lineChanged.notify_all();
            return;
        }
        if (heldUntil) {
            lineChanged.wait_until(guard, *heldUntil);
        } else {
            lineChanged.wait(guard);
        }
    }
}

void AlertLine::leave(Ticket ticket)
{
    std::lock_guard guard(lineLock);
    places.erase(ticket);
    save({});
    lineChanged.notify_all();
}

std::size_t AlertLine::size() const
{
    std::lock_guard guard(lineLock);
    return places.size();
}
