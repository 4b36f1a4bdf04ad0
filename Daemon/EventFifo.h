#pragma once
// The pending events, oldest first, under the list's own lock. Unbounded: nothing is dropped.
#include "Daemon/Event.h"

#include <deque>
#include <mutex>

class EventFifo {
public:
    void enqueue(EventPtr event);
    // The oldest event, taken off the list; null when the list is empty.
    EventPtr dequeue();
    bool empty() const;

private:
    mutable std::recursive_mutex lock;
    std::deque<EventPtr> events;
};
