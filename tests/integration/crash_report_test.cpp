// The crash handlers in a real process: each kind of crash writes its three lines once, in
// order, and the process still ends by the original signal.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>

namespace {

std::vector<std::string> crashLines(const std::string& standardError)
{
    std::vector<std::string> lines;
    std::istringstream in(standardError);
    std::string line;
    // A line of the report starts with the log prefix; the call stack continues on lines of its own.
    while (std::getline(in, line)) {
        if (line.find("BRIGHTMOOR TIDEWALL? (") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

ProgramResult crash(const std::string& kind)
{
    return runProgram({{std::string(TIDEWALL_TEST_HELPER_DIR) + "/crash_child", kind}, {"TIDEWALL_LOG_STDERR=1"}, {}, {}});
}

struct CrashCase {
    const char* kind;
    int signal;
    const char* cause; // a regular expression for the second line's text
};

void PrintTo(const CrashCase& c, std::ostream* out)
{
    *out << c.kind;
}

class CrashReport : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, ThreeLinesThenTheOriginalSignal)
{
    const CrashCase& c = GetParam();
    const ProgramResult result = crash(c.kind);
    EXPECT_EQ(result.signal, c.signal) << result.standardError;

    const auto lines = crashLines(result.standardError);
    ASSERT_EQ(lines.size(), 3u) << result.standardError;
    const std::string prefix = R"(^\d\d:\d\d:\d\d\.\d{4}: BRIGHTMOOR TIDEWALL\? \(\d+/\d+\) ERROR: : BRIGHTMOOR ERROR: )";
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(prefix + R"(OS version: Linux \S+ /App version: 9\.9\.9$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(prefix + c.cause + "$"))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(prefix + R"(\($)"))) << lines[2];
    // The stack names the frames of the crashing program.
    EXPECT_NE(result.standardError.find("crash_child"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashReport,
    testing::Values(
        CrashCase{"segv", SIGSEGV, "unhandled exception caught, si_signo: 11  /si_code: SEGV_MAPERR  /si_addr: 0x0 /rip: 0x[0-9a-f]+"},
        CrashCase{"bus", SIGBUS, "unhandled exception caught, si_signo: 7  /si_code: SEGV_ACCERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
        CrashCase{"fpe", SIGFPE, "unhandled exception caught, si_signo: 8  /si_code: SEGV_MAPERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
        CrashCase{"ill", SIGILL, "unhandled exception caught, si_signo: 4  /si_code: SEGV_ACCERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
        CrashCase{"abort", SIGABRT, "unhandled exception caught, si_signo: 6  /si_code: SEGV_ACCERR  /si_addr: 0x[0-9a-f]+ /rip: 0x[0-9a-f]+"},
        CrashCase{"exception", SIGABRT, R"(unhandled obj-c exception caught \[name: std::runtime_error / reason: disk on fire\])"},
        CrashCase{"thread-exception", SIGABRT, R"(unhandled obj-c exception caught \[name: std::out_of_range / reason: index 7\])"},
        CrashCase{"foreign-exception", SIGABRT, R"(unhandled obj-c exception caught \[name: int / reason: \(null\)\])"}),
    [](const testing::TestParamInfo<CrashCase>& param) {
        std::string name = param.param.kind;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(CrashReport, ASecondFaultWritesNothing)
{
    // The reaction runs after the exception's report and then faults itself.
    const ProgramResult result = crash("second-fault");
    EXPECT_EQ(result.signal, SIGSEGV);
    const auto lines = crashLines(result.standardError);
    ASSERT_EQ(lines.size(), 3u) << result.standardError;
    EXPECT_NE(lines[1].find("[name: std::runtime_error / reason: disk on fire]"), std::string::npos);
    EXPECT_NE(result.standardError.find("reaction: exception std::runtime_error\n"), std::string::npos);
}

} // namespace
