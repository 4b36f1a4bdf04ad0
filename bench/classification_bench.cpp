// What classifying a new executable costs the process monitor: a running program whose file
// is 1 KiB (a minimal program that waits for a signal), 100 MiB or 1 GiB (that program padded
// with pseudo-random bytes, written out in full, never sparse), each round made new by a fresh
// modification time, as a rewrite would.
// Measured from the announcement: the publication of its record (the announcing thread is
// free again), and the end of its classification, which is when the analysis of its first
// write can start. Synchronous classification is what the announcing thread spent before the
// record could be published when classification ran in place.
#include "Daemon/Binary.h"
#include "Daemon/ProcMonitor.h"
#include "Platform/ExecutableFile.h"
#include "Platform/PackageDatabase.h"
#include "Platform/ProcessQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using platform::getProcessPath;

namespace {

using Clock = std::chrono::steady_clock;

// A whole x86-64 program in one loaded segment: the headers, then "pause" in a loop.
std::string waitingProgram(std::size_t size)
{
    std::string bytes;
    auto put = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
        }
    };
    constexpr std::uint64_t base = 0x400000;
    constexpr std::uint64_t headers = 64 + 56;
    bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0');
    put(2, 2), put(0x3e, 2), put(1, 4), put(base + headers, 8), put(64, 8), put(0, 8), put(0, 4);
    put(64, 2), put(56, 2), put(1, 2), put(0, 2), put(0, 2), put(0, 2);
    put(1, 4), put(5, 4), put(0, 8), put(base, 8), put(base, 8), put(size, 8), put(size, 8), put(0x1000, 8);
    bytes += std::string("\xb8\x22\x00\x00\x00\x0f\x05\xeb\xf7", 9); // mov eax, pause; syscall; jmp back
    return bytes;
}

// The program, its size made up with pseudo-random bytes after the code.
std::string makeProgram(const TempDirectory& dir, std::size_t size)
{
    const std::string path = dir.path() + "/program-" + std::to_string(size);
    std::ofstream out(path, std::ios::binary);
    const std::string code = waitingProgram(size);
    out << code;
    const std::size_t block = 1 << 20;
    std::vector<std::string> blocks;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        blocks.push_back(randomBytes(block, seed));
    }
    for (std::size_t written = code.size(), i = 0; written < size; ++i) {
        const std::size_t piece = std::min(block, size - written);
        out.write(blocks[i % blocks.size()].data(), static_cast<std::streamsize>(piece));
        written += piece;
    }
    out.close();
    chmod(path.c_str(), 0755);
    return path;
}

struct RunningProgram {
    TempDirectory dir;
    std::string path;
    std::unique_ptr<ChildProcess> child;

    explicit RunningProgram(std::size_t size) : path(makeProgram(dir, size))
    {
        // The package index is built on first use, once for the daemon's life: not measured.
        platform::systemPackageDatabase().verify("/usr/bin/sleep");
        child = std::make_unique<ChildProcess>(ProgramRun{{path}});
        while (getProcessPath(child->pid()) != path) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A new modification time: another identity, so nothing cached applies.
    void renew() const { utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }
};

std::size_t sizeOf(const benchmark::State& state)
{
    return static_cast<std::size_t>(state.range(0));
}

void BM_AnnouncedProcess(benchmark::State& state)
{
    RunningProgram program(sizeOf(state));
    ProcMonitor monitor;
    double publication = 0;
    for (auto _ : state) {
        program.renew();
        auto process = std::make_shared<Process>();
        process->pid = program.child->pid();
        process->path = program.path;
        const auto start = Clock::now();
        monitor.handleNewProcess(process);
        const auto published = Clock::now();
        if (monitor.findProcess(process->pid) != process || !process->waitForClassification(Clock::now() + std::chrono::minutes(5)) ||
            !process->binary || process->binary->identifier.empty()) {
            state.SkipWithError("the record was not published and classified");
            break;
        }
        const auto classified = Clock::now();
        publication += std::chrono::duration<double>(published - start).count();
        state.SetIterationTime(std::chrono::duration<double>(classified - start).count());
    }
    state.counters["publication_us"] = benchmark::Counter(publication * 1e6 / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeOf(state)));
}

void BM_SynchronousClassification(benchmark::State& state)
{
    RunningProgram program(sizeOf(state));
    for (auto _ : state) {
        program.renew();
        const auto file = platform::ExecutableFile::ofProcess(program.child->pid());
        if (!file) {
            state.SkipWithError("the executable cannot be opened");
            break;
        }
        benchmark::DoNotOptimize(Binary::init(*file));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeOf(state)));
}

void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1 << 10)->Arg(100 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_AnnouncedProcess)->Apply(sizes)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SynchronousClassification)->Apply(sizes)->UseRealTime()->Iterations(5);

} // namespace
