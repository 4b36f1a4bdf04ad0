// The first start's baseline on this machine: the inventory of installed applications and a
// full record (signature check, identifier) for each. The first run also builds the package
// database's index, as the daemon's first start does.
#include "Daemon/AppInventory.h"
#include "Daemon/Whitelist.h"
#include "Shared/InstalledLayout.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

void runBaseline(benchmark::State& state, const std::function<std::vector<std::string>()>& installedApps = {})
{
    std::size_t applications = 0;
    for (auto _ : state) {
        state.PauseTiming();
        { // the directory is made and removed outside the timing
            const TempDirectory directory;
            state.ResumeTiming();
            Whitelist(directory.path()).baseline(installedApps);
            state.PauseTiming();
            applications = readStringDictionaryFile(directory.path() + "/" + std::string(layout::installedAppsName))
                               .value_or(StringDictionary{})
                               .size();
        }
        state.ResumeTiming();
    }
    state.counters["executables"] = static_cast<double>(applications);
}

void BM_baseline_first_start(benchmark::State& state)
{
    runBaseline(state);
}
BENCHMARK(BM_baseline_first_start)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_baseline_warm_index(benchmark::State& state)
{
    runBaseline(state);
}
BENCHMARK(BM_baseline_warm_index)->Unit(benchmark::kMillisecond);

// A machine with many more applications: every program in /usr/bin taken as one.
void BM_baseline_all_of_usr_bin(benchmark::State& state)
{
    std::vector<std::string> programs;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            programs.push_back(entry.path().string());
        }
    }
    runBaseline(state, [&] { return programs; });
}
BENCHMARK(BM_baseline_all_of_usr_bin)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_inventory(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(enumerateInstalledApps());
    }
}
BENCHMARK(BM_inventory)->Unit(benchmark::kMillisecond);

} // namespace
