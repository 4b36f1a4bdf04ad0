// Throughput of the content test: the statistics pass alone, the content test of a file that is
// already in the page cache, and the verdict around it: on random bytes, on text (whose blocks
// are looked at too), and on formats it decodes.
#include "Daemon/content/ContentVerdict.h"
#include "Daemon/randomness/rt_combo.h"

#include "tests/support/FormatFixtures.h"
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

// A file (by default 3 MiB of random bytes), written and read once so that it is in the page cache.
class CachedFile {
public:
    explicit CachedFile(const std::string& contents = randomBytes(content_test::maxBytesRead, seed))
        : path_(directory_.write("file", contents))
    {
        std::error_code error;
        written_ = std::filesystem::file_size(path_, error) == contents.size();
        benchmark::DoNotOptimize(isEncrypted(path_));
    }

    bool written() const { return written_; }
    const std::string& path() const { return path_; }

private:
    TempDirectory directory_;
    std::string path_;
    bool written_ = false;
};

void BM_testFile_cached_file(benchmark::State& state)
{
    const CachedFile file;
    if (!file.written()) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(looksEncrypted(testFile(file.path())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_test::maxBytesRead));
}
// One test at a time, and one per processor, as the analysis workers ran them before the verdict.
BENCHMARK(BM_testFile_cached_file)->Threads(1)->ThreadPerCpu()->UseRealTime();

// The verdict, as the analysis workers run it, on one kind of file; bytes are those of the file.
void runVerdict(benchmark::State& state, const std::string& contents)
{
    const CachedFile file(contents);
    if (!file.written()) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(isEncrypted(file.path()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::min(contents.size(), content_test::maxBytesRead)));
}

void BM_isEncrypted_cached_file(benchmark::State& state)
{
    runVerdict(state, randomBytes(content_test::maxBytesRead, seed));
}
BENCHMARK(BM_isEncrypted_cached_file)->Threads(1)->ThreadPerCpu()->UseRealTime();

void BM_isEncrypted_text(benchmark::State& state)
{
    runVerdict(state, variedText(content_test::maxBytesRead));
}
BENCHMARK(BM_isEncrypted_text)->UseRealTime();

// Decoded formats: up to 1 MiB decoded and judged (the file's bytes counted, about 3 MiB of text
// compressed).
void BM_isEncrypted_decoded(benchmark::State& state, const char* format, const char* filter)
{
    const std::string text = variedText(content_test::maxBytesRead);
    runVerdict(state, std::string(format) == "gzip" ? gzipOf(text) : archiveOf(format, filter, {{"text", text}}));
}
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, gzip, "gzip", nullptr)->UseRealTime();
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, xz, "raw", "xz")->UseRealTime();
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, zstd_tar, "ustar", "zstd")->UseRealTime();
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, zip, "zip", nullptr)->UseRealTime();
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, 7z, "7zip", nullptr)->UseRealTime();
// One per processor: the decoders' memory, side by side.
BENCHMARK_CAPTURE(BM_isEncrypted_decoded, xz_side_by_side, "raw", "xz")->ThreadPerCpu()->UseRealTime();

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
