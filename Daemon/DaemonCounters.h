#pragma once
// What the daemon's paths have done since it started, counted where it happens without a
// lock: file events read and where each one stopped, events lost by the kernel, content tests
// and their verdicts, alerts, classifications and their time, and the analysis queue's depth.
// Read as one snapshot for the log line and the status file.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class Counter : std::size_t {
    eventsRead,               // file events the live source handed over (lost-event marks aside)
    eventsRefusedEarly,       // dropped as they were read: a writer whose every event is refused
    eventsPassedOver,         // dropped by the monitor: a repeat, an ignored name, nobody at the console
    eventsQueued,             // handed to the analysis queue
    eventsRefusedByFilter,    // refused by the queue's filter (a trusted writer, a small file)
    eventsAnalysed,           // content-tested
    filesFoundEncrypted,      // of those, judged encrypted
    eventsLost,               // lost-event reports from the kernel (its queue overflowed)
    alertsRaised,             // alerts of suspended offenders, each put (or tried) before the console user
    alertsNotShown,           // of those, the ones that could not be shown (and counted as "Terminate")
    queueDepth,               // events waiting in the analysis queue now
    queueDepthHighest,        // the most that ever waited at once
    classifications,          // executables and scripts classified
    classificationMicrosecondsTotal,
    classificationMicrosecondsLongest,
};
inline constexpr std::size_t counterCount = static_cast<std::size_t>(Counter::classificationMicrosecondsLongest) + 1;

// Each counter's key in the status file and the log line, and its label for people.
struct CounterName {
    Counter counter;
    std::string_view key;
    std::string_view label;
};
inline constexpr std::array<CounterName, counterCount> counterNames{{
    {Counter::eventsRead, "eventsRead", "events read"},
    {Counter::eventsRefusedEarly, "eventsRefusedEarly", "refused as read"},
    {Counter::eventsPassedOver, "eventsPassedOver", "passed over by the monitor"},
    {Counter::eventsQueued, "eventsQueued", "queued"},
    {Counter::eventsRefusedByFilter, "eventsRefusedByFilter", "refused by the filter"},
    {Counter::eventsAnalysed, "eventsAnalysed", "analysed"},
    {Counter::filesFoundEncrypted, "filesFoundEncrypted", "found encrypted"},
    {Counter::eventsLost, "eventsLost", "lost-event reports"},
    {Counter::alertsRaised, "alertsRaised", "alerts raised"},
    {Counter::alertsNotShown, "alertsNotShown", "alerts not shown"},
    {Counter::queueDepth, "queueDepth", "queue depth"},
    {Counter::queueDepthHighest, "queueDepthHighest", "queue depth, highest"},
    {Counter::classifications, "classifications", "classifications"},
    {Counter::classificationMicrosecondsTotal, "classificationMicrosecondsTotal", "classification time, total (us)"},
    {Counter::classificationMicrosecondsLongest, "classificationMicrosecondsLongest", "classification time, longest (us)"},
}};
// The table is in the order of the counters, so a counter's entry is at its own index.
static_assert([] {
    for (std::size_t i = 0; i < counterCount; ++i) {
        if (static_cast<std::size_t>(counterNames[i].counter) != i) {
            return false;
        }
    }
    return true;
}());

using CounterValues = std::array<std::uint64_t, counterCount>;

class DaemonCounters {
public:
    // One more of a counter that only grows.
    void count(Counter which, std::uint64_t amount = 1)
    {
        values[index(which)].value.fetch_add(amount, std::memory_order_relaxed);
    }
    // Events into and an event out of the analysis queue: its depth, and the highest depth.
    void noteQueued(std::uint64_t events = 1);
    void noteDequeued();
    // One classification and how long it took.
    void noteClassification(std::chrono::steady_clock::duration took);

    CounterValues snapshot() const;

private:
    static constexpr std::size_t index(Counter which) { return static_cast<std::size_t>(which); }
    void raiseTo(Counter which, std::uint64_t value);

    // Each on a cache line of its own: the threads that count different things (the monitor,
    // the consumer, the jobs) do not slow one another down.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Slot, counterCount> values{};
};

// "counters: events read 12, ..." in one line, for the log.
std::string counterLine(const CounterValues& values);
