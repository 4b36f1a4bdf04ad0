#pragma once
// Hands file events from the file-system monitor to the analysis: the producer only appends
// and signals; one consumer thread filters the events in arrival order and passes each one
// that is accepted to a job of its own on the work pool.
#include "Daemon/Event.h"
#include "Daemon/EventFifo.h"
#include "Daemon/WorkPool.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Queue {
public:
    using Filter = std::function<bool(const EventPtr&)>;
    using Job = std::function<void(const EventPtr&)>;

    // Starts the consumer at once. filter decides on the consumer's thread, one event at a
    // time; job runs for each accepted event on the pool.
    Queue(Filter filter, Job job);
    // Lets the consumer finish the pending events and the pool its jobs, then joins them.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Called by the file-system monitor's thread; never waits for the analysis.
    void enqueue(EventPtr event);

    // The image the alert shows: "alertIcon.png" in the daemon directory.
    const std::string icon;

private:
    void dequeue(); // the consumer loop

    EventFifo eventQueue;
    std::mutex queueConditionLock;
    std::condition_variable queueCondition;
    bool stopping = false;
    const Filter filter;
    const Job job;
    WorkPool pool;          // destroyed before what its jobs use
    std::thread consumer;   // started last, joined first
};
