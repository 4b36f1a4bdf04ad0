// What counting costs the paths that count: one counter, and the queue's depth with its
// highest, on one thread and on several at once (the monitor, the consumer and the jobs).
#include "Daemon/DaemonCounters.h"

#include <benchmark/benchmark.h>

namespace {

DaemonCounters shared;

void BM_CountOne(benchmark::State& state)
{
    for (auto _ : state) {
        shared.count(Counter::eventsRead);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOne)->Threads(1)->Threads(4)->UseRealTime();

// Each thread its own counter, as the monitor, the consumer and a job count different things.
void BM_CountDistinct(benchmark::State& state)
{
    const auto mine = static_cast<Counter>(state.thread_index());
    for (auto _ : state) {
        shared.count(mine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountDistinct)->Threads(4)->UseRealTime();

void BM_QueueDepth(benchmark::State& state)
{
    for (auto _ : state) {
        shared.noteQueued();
        shared.noteDequeued();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueDepth)->Threads(1)->Threads(4)->UseRealTime();

void BM_Snapshot(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared.snapshot());
    }
}
BENCHMARK(BM_Snapshot);

} // namespace
