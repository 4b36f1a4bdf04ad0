// Throughput of the content test: the statistics pass alone, and the whole test of a file
// that is already in the page cache.
#include "Daemon/ContentTest.h"
#include "Daemon/randomness/rt_combo.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> randomBytes(std::size_t length)
{
    std::mt19937_64 generator(42);
    std::vector<unsigned char> bytes(length);
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

void runCombo(benchmark::State& state, const std::vector<unsigned char>& bytes)
{
    for (auto _ : state) {
        double entropy, chiSquare, estimate;
        rt_combo(bytes.data(), static_cast<std::int32_t>(bytes.size()), entropy, chiSquare, estimate);
        benchmark::DoNotOptimize(entropy);
        benchmark::DoNotOptimize(chiSquare);
        benchmark::DoNotOptimize(estimate);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_rt_combo_random(benchmark::State& state)
{
    runCombo(state, randomBytes(content_test::maxBytesRead));
}
BENCHMARK(BM_rt_combo_random);

void BM_rt_combo_zeros(benchmark::State& state)
{
    runCombo(state, std::vector<unsigned char>(content_test::maxBytesRead, 0));
}
BENCHMARK(BM_rt_combo_zeros);

void BM_isEncrypted_cached_file(benchmark::State& state)
{
    char path[] = "/tmp/tidewall-bench-XXXXXX";
    const int fd = mkstemp(path);
    const auto bytes = randomBytes(content_test::maxBytesRead);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    close(fd);
    benchmark::DoNotOptimize(isEncrypted(path)); // pulls the file into the page cache
    for (auto _ : state) {
        benchmark::DoNotOptimize(isEncrypted(path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    unlink(path);
}
// One test at a time, and one per processor, as the analysis workers run them.
BENCHMARK(BM_isEncrypted_cached_file)->Threads(1)->ThreadPerCpu()->UseRealTime();

} // namespace
