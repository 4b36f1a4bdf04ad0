// Records per second through the BSM reader and the process record loop, from a recorded
// stream held in memory: forks, execs with arguments, spawns, and the exit records that the
// loop abandons after their header, in the proportions of a busy machine.
#include "Daemon/AuditRecordLoop.h"
#include "Daemon/BsmTokenReader.h"
#include "Platform/AuditToken.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/BsmWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>

using platform::getParentID;
using platform::getProcessPath;

namespace {

constexpr int recordsPerRound = 4;

std::vector<std::uint8_t> recordedStream(int rounds)
{
    BsmWriter stream;
    const std::int32_t base = 5000000;
    for (int i = 0; i < rounds; ++i) {
        const std::int32_t child = base + 2 * i + 1;
        stream.header(platform::auditEventFork).argument(static_cast<std::uint64_t>(child)).subject(base)
            .returnValue().trailer();
        stream.header(platform::auditEventExecve).subject(child)
            .execArguments({"/usr/bin/grep", "-r", "--include=*.c", "pattern", "src"})
            .path("/usr/bin/grep").attribute().returnValue().trailer();
        stream.header(platform::auditEventPosixSpawn).argument(static_cast<std::uint64_t>(child + 1)).subject(child)
            .execArguments({"cc", "-c", "file.c"}).path("/usr/bin/cc").returnValue().trailer();
        stream.header(1).subject(child).argument(0).returnValue().trailer();
    }
    return stream.bytes();
}

void replayStream(benchmark::State& state, const ProcessLookups& lookups)
{
    auto bytes = recordedStream(static_cast<int>(state.range(0)));
    std::size_t finished = 0;
    AuditRecordLoop loop(lookups, [&](AuditRecord&& record) { finished += record.arguments.size() + 1; });
    for (auto _ : state) {
        std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
        BsmTokenReader reader(stream);
        benchmark::DoNotOptimize(reader.replay(loop));
        std::fclose(stream);
    }
    benchmark::DoNotOptimize(finished);
    // items per second is records per second.
    state.SetItemsProcessed(state.iterations() * state.range(0) * recordsPerRound);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
// Decoding and record building alone, as tidewall-replay reads a stream.
void BM_RecordLoopFromRecordedStream(benchmark::State& state)
{
    replayStream(state, {[](std::int32_t) { return std::optional<std::string>(); }, [](std::int32_t) { return -1; }});
}
BENCHMARK(BM_RecordLoopFromRecordedStream)->Arg(2500);

// With the live process queries the daemon's loop makes, for processes that are gone.
void BM_RecordLoopWithLiveQueries(benchmark::State& state)
{
    replayStream(state, {getProcessPath, getParentID});
}
BENCHMARK(BM_RecordLoopWithLiveQueries)->Arg(2500);

} // namespace
