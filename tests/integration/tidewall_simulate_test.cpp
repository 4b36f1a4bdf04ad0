// The encrypting simulator that the end-to-end tests and the demonstration run against the
// daemon: it must really leave encrypted files, keep count when stopped and resumed, and
// tell how far it got.
#include "Daemon/content/ContentVerdict.h"
#include "Shared/FileContents.h"
#include "tests/support/BadInputs.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"
#include "tests/support/SimulatorProgress.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

const std::string simulator = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";

// Plain text files of the given size, each different.
std::vector<std::string> makeTextFiles(const TempDirectory& folder, const std::string& subfolder, int count, size_t size)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        std::string text;
        while (text.size() < size) {
            text += "line " + std::to_string(i) + " of an ordinary document that anyone might keep\n";
        }
        text.resize(size);
        char name[32];
        std::snprintf(name, sizeof name, "doc%03d.txt", i);
        paths.push_back(folder.write(subfolder + "/" + name, text));
    }
    return paths;
}

TEST(TidewallSimulate, RewritesEveryFileWithEncryptedContentsOfTheSameSize)
{
    TempDirectory scratch;
    // Large enough that the content statistics are sure of random data: the Monte Carlo error
    // of 256 KiB of random bytes has a spread of about 0.25 %, six spreads below the 1.5 % that
    // would clear it (at 64 KiB one file in a few hundred is misjudged).
    const std::vector<std::string> files = makeTextFiles(scratch, "docs", 6, 256 * 1024);
    scratch.write("docs/big.bin", std::string(1 << 20, 'a'));
    const std::string progress = scratch.path() + "/progress";

    const ProgramResult result =
        runProgram({{simulator, scratch.path() + "/docs", "--rate", "0", "--progress", progress}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "changed 7 of 7 files\n");
    EXPECT_EQ(simulatorProgress(progress), 7u);
    for (const std::string& file : files) {
        EXPECT_EQ(std::filesystem::file_size(file), 256u * 1024);
        EXPECT_TRUE(isEncrypted(file)) << file;
    }
    EXPECT_EQ(std::filesystem::file_size(scratch.path() + "/docs/big.bin"), 1u << 20);
    EXPECT_TRUE(isEncrypted(scratch.path() + "/docs/big.bin"));
}

TEST(TidewallSimulate, GoesOnAfterASuspensionAndReportsHowFarItGotWhenTerminated)
{
    TempDirectory scratch;
    makeTextFiles(scratch, "docs", 200, 4096);
    const std::string progress = scratch.path() + "/progress";
    ChildProcess run({{simulator, scratch.path() + "/docs", "--rate", "40", "--progress", progress}});

    ASSERT_TRUE(eventually([&] { return simulatorProgress(progress) >= 3; }));
    run.sendSignal(SIGSTOP);
    // Stopped, it is out of any write: its count holds from here on.
    ASSERT_TRUE(waitForProcessState(run.pid(), 'T'));
    const size_t whenStopped = simulatorProgress(progress);

    run.sendSignal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return simulatorProgress(progress) >= whenStopped + 2; })) << "resumed, it goes on";
    run.sendSignal(SIGTERM);
    const ProgramResult result = run.wait();
    EXPECT_EQ(result.exitStatus, 0);
    const size_t changed = simulatorProgress(progress);
    EXPECT_LT(changed, 200u) << "it was terminated well before the end";
    EXPECT_EQ(result.standardOutput, "changed " + std::to_string(changed) + " of 200 files\n");
}

TEST(TidewallSimulate, CanWorkThroughAChildToolOrByRenamingFilesIntoPlace)
{
    TempDirectory scratch;
    makeTextFiles(scratch, "docs", 3, 4096);
    ProgramResult result = runProgram({{simulator, scratch.path() + "/docs", "--rate", "0", "--through", "gzip", "-f"}});
    EXPECT_EQ(result.standardOutput, "changed 3 of 3 files\n");
    EXPECT_TRUE(std::filesystem::exists(scratch.path() + "/docs/doc000.txt.gz"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/docs/doc000.txt"));

    // A child tool that fails does not count, and the run fails.
    result = runProgram({{simulator, scratch.path() + "/docs", "--rate", "0", "--through", "false"}});
    EXPECT_EQ(result.standardOutput, "changed 0 of 3 files\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, testing::HasSubstr("could not change " + scratch.path() + "/docs/doc000.txt.gz (the program failed)"));

    const std::string staged = scratch.write("staged/doc000.txt.gz", "replacement");
    result = runProgram({{simulator, scratch.path() + "/docs", "--rate", "0", "--rename-from", scratch.path() + "/staged"}});
    EXPECT_EQ(result.standardOutput, "changed 1 of 1 files\n");
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(readWholeFile(scratch.path() + "/docs/doc000.txt.gz").value_or(""), "replacement");
}

// Nothing is changed and the run fails when there is nothing it could work on; the file among
// the inputs is left as it was.
TEST(TidewallSimulate, EachBadInputIsAClearErrorAndAFailure)
{
    BadInputs inputs;
    const std::string document = inputs.scratch.write("docs/letter.txt", "Dear reader, worth keeping.\n");
    const std::string docs = inputs.scratch.path() + "/docs";
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string message;
    };
    const Case cases[] = {
        {{inputs.missing}, 1, inputs.missing + ": no such folder"},
        {{inputs.folder}, 1, inputs.folder + " holds no regular file"},
        {{inputs.fifo}, 1, inputs.fifo + " is not a folder"},
        {{inputs.empty}, 1, inputs.empty + " is not a folder"},
        {{inputs.zeros}, 1, "/dev/zero is not a folder"},
        {{inputs.hugeSparse}, 1, inputs.hugeSparse + " is not a folder"},
        {{docs, "--rename-from", inputs.missing}, 1, inputs.missing + ": no such folder"},
        {{inputs.missing, "--rename-from", docs}, 1, inputs.missing + ": no such folder"},
        {{docs, "--through", inputs.missing}, 1, inputs.missing + ": no such program"},
        {{docs, "--through", "no-such-program-anywhere"}, 1, "no-such-program-anywhere: no such program"},
        {{docs, "--through", inputs.empty}, 1, inputs.empty + ": no such program"}, // not executable
        {{}, 2, "no FOLDER given"},
        {{docs, "--fast"}, 2, "unknown option --fast"},
        {{docs, "--rate", "-1"}, 2, "--rate takes a number of files per second, 0 or more, not -1"},
        {{docs, "--rate", "often"}, 2, "not often"},
        {{docs, "--rate"}, 2, "--rate needs a value"},
        {{docs, inputs.folder}, 2, "one FOLDER only"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command{simulator};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result = runProgram({command});
        const std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label << ": " << result.standardError;
        EXPECT_THAT(result.standardError, testing::HasSubstr(c.message)) << label;
        if (c.exitStatus == 2) {
            EXPECT_THAT(result.standardError, testing::HasSubstr("usage:")) << label;
        }
        EXPECT_EQ(result.standardOutput, "") << label;
    }
    EXPECT_EQ(readWholeFile(document), "Dear reader, worth keeping.\n");
}

// A file whose plain and encrypted copies would not fit in the memory allowed is encrypted all
// the same, piece by piece.
TEST(TidewallSimulate, EncryptsALargeFileWithinBoundedMemory)
{
    TempDirectory scratch;
    const std::string huge = scratch.write("docs/huge", "");
    constexpr std::uintmax_t size = BadInputs::addressSpaceLimit / 2 + (16 << 20);
    std::filesystem::resize_file(huge, size);
    const ProgramResult result = BadInputs::runWithinLimit({{simulator, scratch.path() + "/docs", "--rate", "0"}});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "changed 1 of 1 files\n");
    EXPECT_EQ(std::filesystem::file_size(huge), size);
    EXPECT_TRUE(isEncrypted(huge));
}

} // namespace
