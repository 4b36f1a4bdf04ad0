// logMsg and logDirect as the system log receives them (read at the staged /dev/log).
#include "Shared/Logging.h"
#include "tests/support/DaemonHarness.h"

#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

// Gives each test its own harness and reads back what the logging calls sent to it. A test logs
// first and then takes the newest line with lastLine(), so nothing else may log between the two
// steps.
class Logging : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test reaches a null
        // harness_.
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness_ = std::make_unique<DaemonHarness>();
    }

    SyslogLine lastLine() const
    {
        const auto lines = harness_->syslogLines();
        // With nothing received, the caller gets an empty line to check; back() on an empty vector
        // would be undefined.
        return lines.empty() ? SyslogLine{} : lines.back();
    }

    std::unique_ptr<DaemonHarness> harness_;
};

TEST_F(Logging, LineFormatByLevelWithTheMessageAsData)
{
    const std::string pid = std::to_string(getpid());
    const std::string thread = std::to_string(logThreadNumber());
    // The percent signs must come out unchanged, so the message cannot have been used as a format.
    // An empty message still gives a full prefix and a newline.
    const struct {
        int level;
        const char* message;
        std::string expectedAfterTime;
    } cases[] = {
        {LOG_ERR, "failed to initialize paths", ": BRIGHTMOOR TIDEWALL? (" + pid + "/" + thread + ") ERROR: : failed to initialize paths\n"},
        {LOG_ERR, "%d %@ %s %n 100%", ": BRIGHTMOOR TIDEWALL? (" + pid + "/" + thread + ") ERROR: : %d %@ %s %n 100%\n"},
        {LOG_WARNING, "a warning", ": BRIGHTMOOR TIDEWALL? (" + pid + "/" + thread + "): a warning\n"},
        {LOG_NOTICE, "", ": BRIGHTMOOR TIDEWALL? (" + pid + "/" + thread + "): \n"},
    };
    for (const auto& c : cases) {
        logMsg(c.level, c.message);
        const SyslogLine line = lastLine();
        EXPECT_EQ(line.priority, LOG_USER | c.level) << c.message;
        // 13 is the length of a stamp such as 09:41:07.1234. The assertion ends the test on a
        // shorter line, where substr(13) could throw.
        ASSERT_GE(line.message.size(), 13u);
        EXPECT_TRUE(std::regex_match(line.message.substr(0, 13), std::regex(R"(\d\d:[0-5]\d:[0-5]\d\.\d{4})"))) << line.message;
        EXPECT_EQ(line.message.substr(13), c.expectedAfterTime);
    }
}

TEST_F(Logging, TimeIsTheLocalTimeOfTheCall)
{
    setenv("TZ", "Asia/Kathmandu", 1); // +05:45, so neither UTC nor a whole-hour zone passes by chance
    tzset();
    // The same clock the log line reads: time() is the coarse clock and may trail it at a
    // second boundary.
    const auto wallSeconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = wallSeconds();
    logMsg(LOG_ERR, "now");
    const std::time_t after = wallSeconds();
    const std::string stamp = lastLine().message.substr(0, 8);
    bool matched = false;
    // The call may cross a second: with before at 10:00:59 and after at 10:01:00, either stamp is
    // accepted.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char expected[16];
        std::strftime(expected, sizeof expected, "%H:%M:%S", &local);
        matched = matched || stamp == expected;
    }
    EXPECT_TRUE(matched) << stamp;
    unsetenv("TZ");
    tzset();
}

TEST_F(Logging, EachThreadKeepsItsOwnNumber)
{
    // Takes the number after the slash, so (812/3) gives 3. No match gives -1, which the
    // greater-than-zero check at the end rejects.
    const auto threadOf = [](const std::string& message) {
        std::smatch match;
        return std::regex_search(message, match, std::regex(R"(\(\d+/(\d+)\))")) ? std::stol(match[1]) : -1L;
    };
    logMsg(LOG_ERR, "main one");
    const long mainNumber = threadOf(lastLine().message);
    long otherNumber = 0;
    long otherAgain = 0;
    // Joining at once keeps the two threads from logging together, so each lastLine() reads its
    // own thread's line.
    std::thread([&] {
        logMsg(LOG_ERR, "other one");
        otherNumber = threadOf(lastLine().message);
        logMsg(LOG_ERR, "other two");
        otherAgain = threadOf(lastLine().message);
    }).join();
    logMsg(LOG_ERR, "main two");
    EXPECT_EQ(threadOf(lastLine().message), mainNumber);
    EXPECT_EQ(otherNumber, otherAgain);
    EXPECT_NE(otherNumber, mainNumber);
    EXPECT_GT(otherNumber, 0);
}

TEST_F(Logging, DirectLinesHaveNoPrefix)
{
    logDirect("BRIGHTMOOR TIDEWALL?: 100% %s done\n");
    const SyslogLine line = lastLine();
    // No level is passed, yet the line is expected at error priority.
    EXPECT_EQ(line.priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(line.message, "BRIGHTMOOR TIDEWALL?: 100% %s done\n");
}

} // namespace
