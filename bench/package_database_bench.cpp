// The cost of the package index: building it from dpkg's database (once per daemon run), its
// size in memory, and one verification (a lookup and an MD5 over the file).
#include "Platform/PackageDatabase.h"

#include <benchmark/benchmark.h>

namespace {

void BM_BuildIndex(benchmark::State& state)
{
    std::size_t files = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const platform::DpkgDatabase database("/var/lib/dpkg", "/etc/os-release");
        files = database.listedFileCount();
        bytes = database.indexBytes();
    }
    state.counters["listedFiles"] = static_cast<double>(files);
    state.counters["indexBytes"] = static_cast<double>(bytes);
    state.counters["bytesPerFile"] = files ? static_cast<double>(bytes) / static_cast<double>(files) : 0.0;
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state)
{
    const platform::DpkgDatabase database("/var/lib/dpkg", "/etc/os-release");
    database.listedFileCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(database.find("/usr/bin/zip"));
        benchmark::DoNotOptimize(database.find("/bin/bash"));
        benchmark::DoNotOptimize(database.find("/usr/local/bin/not-listed"));
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_Lookup);

void BM_VerifyZip(benchmark::State& state)
{
    const platform::DpkgDatabase database("/var/lib/dpkg", "/etc/os-release");
    database.listedFileCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(database.verify("/usr/bin/zip"));
    }
}
BENCHMARK(BM_VerifyZip)->Unit(benchmark::kMicrosecond);

} // namespace
