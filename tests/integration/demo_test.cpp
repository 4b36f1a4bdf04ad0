// The demonstration's report, with the alert answered at once (the answer already waiting on
// its input, as when it is piped in) and late (typed after the alert has been shown a while):
// what it says happened is in the order it happened and true of the staged machine, and its
// prompt never runs into the daemon's log lines.
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Where each text is found in order in output, or a failure naming the first one missing.
testing::AssertionResult appearInOrder(const std::string& output, const std::vector<std::string>& texts)
{
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const std::size_t found = output.find(text, at);
        if (found == std::string::npos) {
            return testing::AssertionFailure() << "\"" << text << "\" is missing, or out of order, in:\n" << output;
        }
        at = found + text.size();
    }
    return testing::AssertionSuccess();
}

struct Case {
    const char* name;
    std::string answer;
    bool late;
    std::vector<std::string> report; // in this order
};

TEST(Demo, ReportsWhatHappenedInOrderWhenTheAnswerComesAtOnceOrLate)
{
    const std::vector<std::string> before = {"starting the Tidewall daemon", "starting the simulator",
                                             "log: BRIGHTMOOR TIDEWALL?: suspending and alerting user",
                                             "Tidewall suspended the simulator (pid ",
                                             "[1] Terminate  [2] Allow"};
    const Case cases[] = {
        {"allowed at once", "2", false,
         {"\n> 2\n", "log: BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)",
          "you allowed it: the simulator runs again",
          "the simulator finished: changed 40 of 40 files; the daemon saved your approval in the staged machine's "
          "approvedBinaries.plist, which goes with it"}},
        {"allowed late", "2", true,
         {"\n> 2\n", "log: BRIGHTMOOR TIDEWALL?: user responded with 'resume' (allow)",
          "you allowed it: the simulator runs again", "the simulator finished: changed 40 of 40 files; the daemon saved"}},
        {"terminated late", "1", true,
         {"\n> 1\n", "log: BRIGHTMOOR TIDEWALL?: user responded with 'terminate'", "you chose Terminate",
          "the simulator was terminated; "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory scratch;
        const std::string input = scratch.path() + "/answers";
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        ChildProcess demo({.arguments = {std::string(TIDEWALL_TEST_HELPER_DIR) + "/tidewall-demo"}, .standardInput = input});
        int writer = -1;
        ASSERT_TRUE(eventually([&] { // a writer can open the FIFO once the demo reads it
            writer = open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0 || demo.hasEnded();
        }));
        ASSERT_GE(writer, 0) << demo.standardError();
        if (c.late) {
            ASSERT_TRUE(eventually([&] { return demo.standardOutput().ends_with("\n> ") || demo.hasEnded(); },
                                   std::chrono::seconds(120)))
                << demo.standardOutput();
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        EXPECT_TRUE(writeAll(writer, c.answer + "\n"));
        close(writer);
        ASSERT_TRUE(eventually([&] { return demo.hasEnded(); }, std::chrono::seconds(120))) << demo.standardOutput();
        const ProgramResult result = demo.wait();
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;

        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.report.begin(), c.report.end());
        expected.push_back("done; the staged machine is gone with this process");
        EXPECT_TRUE(appearInOrder(result.standardOutput, expected));
        for (const char* untrue : {"never stopped", "remembered as approved", ">    log:"}) {
            EXPECT_EQ(result.standardOutput.find(untrue), std::string::npos) << untrue << " in:\n" << result.standardOutput;
        }
    }
}

} // namespace
