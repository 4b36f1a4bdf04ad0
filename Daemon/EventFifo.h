#pragma once
// The pending events, oldest first, under the list's own lock. Unbounded: nothing is dropped.
#include "Daemon/Event.h"

#include <deque>
#include <mutex>
#include <vector>

class EventFifo {
public:
    void enqueue(EventPtr event);
    // Appends them all in their order, under one hold of the lock.
    void enqueue(std::vector<EventPtr>&& batch);
    // The oldest event, taken off the list; null when the list is empty.
    EventPtr dequeue();
    bool empty() const;

private:
    mutable std::recursive_mutex lock;
    std::deque<EventPtr> events;
};
