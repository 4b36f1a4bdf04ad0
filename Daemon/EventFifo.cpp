#include "Daemon/EventFifo.h"

void EventFifo::enqueue(EventPtr event)
{
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
}

void EventFifo::enqueue(std::vector<EventPtr>&& batch)
{
    std::lock_guard guard(lock);
    for (EventPtr& event : batch) {
        events.push_back(std::move(event));
    }
}

EventPtr EventFifo::dequeue()
{
    std::lock_guard guard(lock);
    if (events.empty()) {
        return nullptr;
    }
    EventPtr oldest = std::move(events.front());
    events.pop_front();
    return oldest;
}

bool EventFifo::empty() const
{
    // Taken even here: a size read while the producer appends would be a data race.
    std::lock_guard guard(lock);
    return events.empty();
}
