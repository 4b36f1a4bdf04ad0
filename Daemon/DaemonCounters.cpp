/*
 * Keeps the counters as relaxed atomics, so threads can add to them without a lock and no count
 * orders any other memory. Totals only grow, the queue depth moves both ways, and the two maxima
 * go through raiseTo.
 */
#include "Daemon/DaemonCounters.h"

void DaemonCounters::noteQueued(std::uint64_t events)
{
    // fetch_add returns the depth before the addition: with 3 waiting and 2 added, it gives 3 and
    // the depth is 5.
    const std::uint64_t depth =
        values[index(Counter::queueDepth)].value.fetch_add(events, std::memory_order_relaxed) + events;
    count(Counter::eventsQueued, events);
    raiseTo(Counter::queueDepthHighest, depth);
}

void DaemonCounters::noteDequeued()
{
    values[index(Counter::queueDepth)].value.fetch_sub(1, std::memory_order_relaxed);
}

void DaemonCounters::noteClassification(std::chrono::steady_clock::duration took)
{
    const auto microseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    count(Counter::classifications);
    count(Counter::classificationMicrosecondsTotal, microseconds);
    raiseTo(Counter::classificationMicrosecondsLongest, microseconds);
}

void DaemonCounters::raiseTo(Counter which, std::uint64_t value)
{
    std::atomic<std::uint64_t>& highest = values[index(which)].value;
    std::uint64_t seen = highest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one as high.
    while (seen < value && !highest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

CounterValues DaemonCounters::snapshot() const
{
    CounterValues copy{};
    for (std::size_t i = 0; i < counterCount; ++i) {
        // Each counter is loaded separately, so related counts may differ slightly while threads
        // are counting.
        copy[i] = values[i].value.load(std::memory_order_relaxed);
    }
    return copy;
}

std::string counterLine(const CounterValues& values)
{
    std::string line = "counters:";
    for (const CounterName& name : counterNames) {
        line.append(&name == &counterNames.front() ? " " : ", ")
            .append(name.label)
            .append(" ")
            .append(std::to_string(values[static_cast<std::size_t>(name.counter)]));
    }
    return line;
}
