// The routine races of a busy machine: counted, the first of each minute a debug line, summed
// up per cause at most once a minute.
#include "Daemon/RoutineRaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const bool logToStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RoutineRaces, AreCountedAndEachCauseIsShownAndSummedAtMostOnceAMinute)
{
    ASSERT_TRUE(logToStderr);
    auto now = RoutineRaces::Clock::now();
    RoutineRaces races([&] { return now; });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        races.note(RoutineRaces::Cause::executableGone, "failed to open executable of " + std::to_string(100 + i));
        now += std::chrono::seconds(10);
    }
    races.note(RoutineRaces::Cause::writerUnknown, "writer 7 ended before it was known");
    now += std::chrono::seconds(31); // a minute and a second since the start
    races.note(RoutineRaces::Cause::executableGone, "failed to open executable of 104");
    races.note(RoutineRaces::Cause::executableGone, "failed to open executable of 105");
    const std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    races.note(RoutineRaces::Cause::executableGone, "failed to open executable of 106");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "counted alone until the next sum";

    EXPECT_EQ(occurrences(log, "failed to open executable of"), 2u) << "the first of each minute alone";
    EXPECT_THAT(log, testing::HasSubstr("failed to open executable of 100"));
    EXPECT_THAT(log, testing::HasSubstr("failed to open executable of 105")) << "the first after the sum";
    EXPECT_THAT(log, testing::HasSubstr("writer 7 ended before it was known")) << "each cause has its own";
    EXPECT_EQ(occurrences(log, " ERROR: "), 0u) << "none at the error level";
    EXPECT_THAT(log, testing::HasSubstr("4 processes ended before their executable could be opened in the last 61 s"));
    EXPECT_EQ(occurrences(log, "in the last"), 1u) << "one sum a minute, and none for a cause with no minute past";
}

} // namespace
