// What the watch of the user's documents costs per event the other rules would have dropped:
// a trusted writer's file judged in the console user's home (a new file, as a build or an
// unpacked archive leaves; an existing document rewritten with readable contents, which is
// content-tested) and outside it. The files are real, on a staged home in a temporary folder.
#include "Daemon/OutcomeWatch.h"
#include "Platform/FileReading.h"
#include "Platform/ProcessQueries.h"
#include "Platform/UserSession.h"
#include "tests/support/TempDirectory.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

enum class Case { newFileInHome, documentRewritten, outsideHome };

void JudgeOneTrustedWrite(benchmark::State& state)
{
    const auto which = static_cast<Case>(state.range(0));
    const auto user = platform::lookUpUser(platform::runsAsRoot() ? "root" : "nobody");
    if (!user) {
        state.SkipWithError("no user to stand for the console user");
        return;
    }
    const TempDirectory stage;
    DaemonServices services(stage.path());
    services.consoleUserName->store(std::make_shared<const std::string>(user->name));
    OutcomeWatch watch(services);

    const std::string home = stage.path() + user->home;
    const std::string folder = which == Case::outsideHome ? stage.path() + "/var/build" : home + "/src/app";
    std::filesystem::create_directories(folder);
    const std::string path = folder + (which == Case::documentRewritten ? "/letter.txt" : "/part.o");
    std::ofstream(path) << std::string(16 * 1024, 'x');

    // A packaged writer; for a rewrite, one that started long after the file was made.
    auto binary = std::make_shared<Binary>();
    binary->path = "/usr/bin/tar";
    binary->isApple = true;
    auto writer = std::make_shared<Process>();
    writer->pid = platform::ownProcessId();
    writer->startTime = platform::getProcessStartTime(writer->pid).value_or(0) +
                        (which == Case::documentRewritten ? 100000 : 0);
    writer->binary = binary;
    const auto budget = std::make_shared<platform::EventFileBudget>(16);
    for (auto _ : state) {
        auto event = std::make_shared<Event>(path, writer, 4);
        event->file = platform::EventFile(platform::openForReading(path), budget);
        if (watch.concerns(*event)) {
            watch.examine(event);
        }
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(JudgeOneTrustedWrite)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
