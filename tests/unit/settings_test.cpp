#include "Shared/Settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Log lines are read from stderr; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

struct HoldCase {
    const char* name;
    const char* value; // null: unset
    std::chrono::seconds expected;
    bool logged;
};

class AlertHoldLimit : public testing::TestWithParam<HoldCase> {};

TEST_P(AlertHoldLimit, IsAWholeNumberOfSecondsOrTheDefault)
{
    const HoldCase& c = GetParam();
    ASSERT_TRUE(logsOnStderr);
    if (c.value) {
        setenv("TIDEWALL_ALERT_HOLD_SECONDS", c.value, 1);
    } else {
        unsetenv("TIDEWALL_ALERT_HOLD_SECONDS");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::alertHoldLimit(), c.expected);
    const std::string log = testing::internal::GetCapturedStderr();
    // Checked in both directions: unset and empty fall back to 600 seconds silently, while "0"
    // yields the same 600 seconds but must be logged.
    EXPECT_EQ(log.find("ignoring TIDEWALL_ALERT_HOLD_SECONDS") != std::string::npos, c.logged) << log;
    // The environment belongs to the whole process, so a value left here would leak into later
    // tests.
    unsetenv("TIDEWALL_ALERT_HOLD_SECONDS");
}

INSTANTIATE_TEST_SUITE_P(Values, AlertHoldLimit,
                         testing::Values(HoldCase{"unset", nullptr, 600s, false}, HoldCase{"empty", "", 600s, false},
                                         HoldCase{"two", "2", 2s, false}, HoldCase{"zero", "0", 600s, true},
                                         HoldCase{"negative", "-5", 600s, true}, HoldCase{"words", "5 min", 600s, true},
                                         HoldCase{"tooLarge", "99999999999999999999", 600s, true}),
                         [](const auto& param) { return std::string(param.param.name); });

struct SourceCase {
    const char* name;
    const char* value; // null: unset
    settings::ProcessSource expected;
    bool logged;
};

class ProcessSource : public testing::TestWithParam<SourceCase> {};

TEST_P(ProcessSource, IsTheTracepointsUnlessTheConnectorIsAskedFor)
{
    const SourceCase& c = GetParam();
    ASSERT_TRUE(logsOnStderr);
    const char* former = std::getenv("TIDEWALL_PROCESS_SOURCE");
    const std::string kept = former ? former : "";
    if (c.value) {
        setenv("TIDEWALL_PROCESS_SOURCE", c.value, 1);
    } else {
        unsetenv("TIDEWALL_PROCESS_SOURCE");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::processSource(), c.expected);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ignoring TIDEWALL_PROCESS_SOURCE") != std::string::npos, c.logged) << log;
    if (former) {
        setenv("TIDEWALL_PROCESS_SOURCE", kept.c_str(), 1);
    } else {
        unsetenv("TIDEWALL_PROCESS_SOURCE");
    }
}

using settings::ProcessSource::connector;
using settings::ProcessSource::tracepoints;
INSTANTIATE_TEST_SUITE_P(Values, ProcessSource,
                         testing::Values(SourceCase{"unset", nullptr, tracepoints, false},
                                         SourceCase{"empty", "", tracepoints, false},
                                         SourceCase{"tracepoints", "tracepoints", tracepoints, false},
                                         SourceCase{"connector", "connector", connector, false},
                                         SourceCase{"other", "audit", tracepoints, true}),
                         [](const auto& param) { return std::string(param.param.name); });

struct KeepCase {
    const char* name;
    const char* value; // null: unset
    bool keeps;
};

class KeepOriginals : public testing::TestWithParam<KeepCase> {};

// On by default; only an explicit 0 turns it off.
TEST_P(KeepOriginals, IsOnUnlessTurnedOffWithZero)
{
    const KeepCase& c = GetParam();
    const char* former = std::getenv("TIDEWALL_KEEP_ORIGINALS");
    const std::string kept = former ? former : "";
    if (c.value) {
        setenv("TIDEWALL_KEEP_ORIGINALS", c.value, 1);
    } else {
        unsetenv("TIDEWALL_KEEP_ORIGINALS");
    }
    EXPECT_EQ(settings::keepsOriginals(), c.keeps);
    if (former) {
        setenv("TIDEWALL_KEEP_ORIGINALS", kept.c_str(), 1);
    } else {
        unsetenv("TIDEWALL_KEEP_ORIGINALS");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, KeepOriginals,
                         testing::Values(KeepCase{"unset", nullptr, true}, KeepCase{"empty", "", true},
                                         KeepCase{"one", "1", true}, KeepCase{"zero", "0", false}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
