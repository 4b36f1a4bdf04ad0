// Events through the queue with a trivial filter: how many the consumer filters per second,
// and what one enqueue costs the file-system monitor's thread.
#include "Daemon/Queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

EventPtr sampleEvent()
{
    return std::make_shared<Event>("/home/user/Documents/report.docx", std::make_shared<Process>(), 4);
}

// The producer enqueues a batch per iteration and the clock runs until every event of it
// has been counted (by the filter, or by the job when the filter accepts).
void runBatches(benchmark::State& state, bool accept)
{
    const auto batch = static_cast<std::int64_t>(state.range(0));
    std::atomic<std::int64_t> counted{0};
    auto count = [&counted] { counted.fetch_add(1, std::memory_order_release); };
    Queue queue(
        [&](const EventPtr&) {
            if (!accept) {
                count();
            }
            return accept;
        },
        [&](const EventPtr&) { count(); });
    const auto event = sampleEvent();
    std::int64_t target = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            queue.enqueue(event);
        }
        target += batch;
        while (counted.load(std::memory_order_acquire) < target) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_EnqueueAndFilter(benchmark::State& state)
{
    runBatches(state, false);
}
BENCHMARK(BM_EnqueueAndFilter)->Arg(1)->Arg(1000)->UseRealTime();

// Accepted events with an empty job: the pool's hand-over on top of the filter.
void BM_EnqueueFilterAndJob(benchmark::State& state)
{
    runBatches(state, true);
}
BENCHMARK(BM_EnqueueFilterAndJob)->Arg(1000)->UseRealTime();

// The producer's side alone, with the consumer draining at the same time.
void BM_ProducerCostPerEvent(benchmark::State& state)
{
    Queue queue([](const EventPtr&) { return false; }, [](const EventPtr&) {});
    const auto event = sampleEvent();
    for (auto _ : state) {
        queue.enqueue(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProducerCostPerEvent)->UseRealTime();

} // namespace
