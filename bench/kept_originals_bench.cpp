// What keeping a document's original costs on the permission path, per filesystem and size:
// a clone (xfs, btrfs) or a copy (ext4), a hard link and a line of the index; and the lookup
// that answers every later event of the same writer and document. Run as root, by hand: each
// filesystem is a loop mount in the benchmark's own mount namespace.
#include "Daemon/KeptOriginals.h"
#include "tests/support/LoopFilesystem.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

const bool ownMounts = enterPrivateMountNamespace();
const char* const types[] = {"ext4", "xfs", "btrfs"};

struct Disk {
    TempDirectory root;
    std::unique_ptr<LoopFilesystem> filesystem;
};

// One disk per type for the whole run.
LoopFilesystem& diskOf(const char* type)
{
    static std::map<std::string, std::unique_ptr<Disk>> disks;
    auto& disk = disks[type];
    if (!disk) {
        disk = std::make_unique<Disk>();
        disk->filesystem = std::make_unique<LoopFilesystem>(type, disk->root.path() + "/disk");
    }
    return *disk->filesystem;
}

void BM_KeepOriginal(benchmark::State& state)
{
    const char* type = types[state.range(0)];
    LoopFilesystem& disk = diskOf(type);
    if (!ownMounts || !disk.mounted()) {
        state.SkipWithError(("no loop-mounted " + std::string(type) + ": " + disk.failure()).c_str());
        return;
    }
    const std::string document = disk.path() + "/document";
    {
        std::ofstream out(document, std::ios::binary | std::ios::trunc);
        out << std::string(static_cast<std::size_t>(state.range(1)), 'd');
    }
    const int fd = open(document.c_str(), O_RDONLY);
    KeptOriginals kept(disk.path() + "/daemon-elsewhere", {});
    std::int32_t pid = 1;
    for (auto _ : state) {
        const KeptWriter writer{{pid++, 1ull}, {}, {}};
        const KeepResult result = kept.keep(fd, writer, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        state.PauseTiming();
        if (result.status != KeepStatus::kept) {
            state.SkipWithError(result.reason.c_str());
            break;
        }
        kept.release({{writer.process}, {}});
        state.ResumeTiming();
    }
    close(fd);
    state.SetLabel(type);
}
BENCHMARK(BM_KeepOriginal)
    ->ArgsProduct({{0, 1, 2}, {16 << 10, 1 << 20, 64 << 20}})
    ->Unit(benchmark::kMicrosecond);

// Every later event of a writer whose original of the document is kept.
void BM_AlreadyKept(benchmark::State& state)
{
    LoopFilesystem& disk = diskOf("ext4");
    if (!ownMounts || !disk.mounted()) {
        state.SkipWithError("no loop-mounted ext4");
        return;
    }
    const std::string document = disk.path() + "/kept-once";
    std::ofstream(document) << "kept once";
    const int fd = open(document.c_str(), O_RDONLY);
    KeptOriginals kept(disk.path() + "/daemon-elsewhere", {});
    const KeptWriter writer{{7, 1ull}, {}, {}};
    kept.keep(fd, writer, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kept.keep(fd, writer, std::chrono::steady_clock::now()));
    }
    close(fd);
}
BENCHMARK(BM_AlreadyKept)->Unit(benchmark::kMicrosecond);

} // namespace
