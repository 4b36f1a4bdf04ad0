// Nothing a test program starts outlives it, however the program ends: an orphan it left
// stopped (as a daemon under test may leave a program it suspended) is gone once the program
// has ended, normally, by a crash, or killed as a runner's time limit kills it.
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Ending {
    const char* name;
    int signal; // the signal that ends the program, or 0 for a normal exit
};

class TestLifetime : public testing::TestWithParam<Ending> {};

TEST_P(TestLifetime, AStoppedOrphanIsGoneOnceTheProgramHasEnded)
{
    const Ending& ending = GetParam();
    // Its input: it ends once that closes, after the orphan has been seen stopped.
    const TempDirectory folder;
    const std::string input = folder.path() + "/input";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    ProgramRun run{{std::string(TIDEWALL_TEST_HELPER_DIR) + "/leaves_stopped_orphan", ending.name}};
    run.standardInput = input;
    ChildProcess program(run);
    const int release = open(input.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ASSERT_TRUE(eventually([&] { return program.standardOutput().ends_with("\n"); }, std::chrono::seconds(20)))
        << program.standardError();
    const pid_t orphan = std::stoi(program.standardOutput());
    ASSERT_TRUE(waitForProcessState(orphan, 'T')) << "the orphan stops itself";
    const std::string startTime = procStatFields(orphan).at(19);
    EXPECT_NE(procStatFields(orphan).at(0), "Z");

    close(release);
    if (ending.signal == SIGKILL) {
        program.sendSignal(SIGKILL);
    }
    const ProgramResult result = program.wait();
    EXPECT_EQ(result.signal, ending.signal) << result.standardError;

    // Gone, or its pid handed to another process since.
    EXPECT_TRUE(eventually(
        [&] {
            const auto fields = procStatFields(orphan);
            return fields.size() < 20 || fields[19] != startTime;
        },
        std::chrono::seconds(20)))
        << "the orphan " << orphan << " is still there (state " << processState(orphan) << ")";
}

INSTANTIATE_TEST_SUITE_P(Endings, TestLifetime,
                         testing::Values(Ending{"exit", 0}, Ending{"abort", SIGABRT}, Ending{"hang", SIGKILL}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
