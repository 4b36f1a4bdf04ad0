// Throughput of the content test: the statistics pass alone, and the whole test of a file
// that is already in the page cache.
#include "Daemon/content/ContentVerdict.h"
#include "Daemon/randomness/rt_combo.h"

#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

constexpr std::uint64_t seed = 42;

void runCombo(benchmark::State& state, const std::string& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (auto _ : state) {
        double entropy, chiSquare, estimate;
        rt_combo(data, static_cast<std::int32_t>(bytes.size()), entropy, chiSquare, estimate);
        benchmark::DoNotOptimize(entropy);
        benchmark::DoNotOptimize(chiSquare);
        benchmark::DoNotOptimize(estimate);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_rt_combo_random(benchmark::State& state)
{
    runCombo(state, randomBytes(content_test::maxBytesRead, seed));
}
BENCHMARK(BM_rt_combo_random);

void BM_rt_combo_zeros(benchmark::State& state)
{
    runCombo(state, std::string(content_test::maxBytesRead, '\0'));
}
BENCHMARK(BM_rt_combo_zeros);

// A file of 3 MiB of random bytes, written and read once so that it is in the page cache.
class CachedFile {
public:
    CachedFile() : path_(directory_.write("random", randomBytes(content_test::maxBytesRead, seed)))
    {
        std::error_code error;
        written_ = std::filesystem::file_size(path_, error) == content_test::maxBytesRead;
        benchmark::DoNotOptimize(isEncrypted(path_));
    }

    bool written() const { return written_; }
    const std::string& path() const { return path_; }

private:
    TempDirectory directory_;
    std::string path_;
    bool written_ = false;
};

void BM_isEncrypted_cached_file(benchmark::State& state)
{
    const CachedFile file;
    if (!file.written()) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(isEncrypted(file.path()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_test::maxBytesRead));
}
// One test at a time, and one per processor, as the analysis workers run them.
BENCHMARK(BM_isEncrypted_cached_file)->Threads(1)->ThreadPerCpu()->UseRealTime();

// One file counted on several threads, as tidewall-scan does when it is given a few files.
void BM_testFile_on_threads(benchmark::State& state)
{
    const CachedFile file;
    if (!file.written()) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(testFile(file.path(), nullptr, threads));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_test::maxBytesRead));
}
BENCHMARK(BM_testFile_on_threads)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(6)->UseRealTime();

} // namespace
