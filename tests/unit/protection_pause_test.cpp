#include "Daemon/ProtectionPause.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

constexpr std::int64_t now = 1798160400;

TEST(ProtectionPause, PausedOnlyWhileTheFileNamesATimeWithinTheNextDay)
{
    TempDirectory folder;
    ProtectionPause pause(folder.path() + "/run/pausedUntil");
    EXPECT_FALSE(pause.refresh(now)) << "no file";
    EXPECT_FALSE(pause.isPaused());

    ASSERT_TRUE(pause.pauseUntil(now + 600));
    EXPECT_EQ(pause.refresh(now), now + 600);
    EXPECT_TRUE(pause.isPaused());
    EXPECT_FALSE(pause.refresh(now + 600)) << "comes back by itself";
    EXPECT_FALSE(pause.isPaused());

    const struct {
        const char* name;
        std::string contents;
    } notPauses[] = {
        {"in the past", std::to_string(now - 1) + "\n"},
        {"further off than a day", std::to_string(now + ProtectionPause::longestMinutes * 60 + 1) + "\n"},
        {"not a number", "soon\n"},
        {"a number and more", std::to_string(now + 60) + " minutes\n"},
        {"empty", ""},
    };
    for (const auto& c : notPauses) {
        std::ofstream(pause.path, std::ios::trunc) << c.contents;
        EXPECT_FALSE(pause.refresh(now)) << c.name;
        EXPECT_FALSE(pause.isPaused()) << c.name;
    }

    ASSERT_TRUE(pause.pauseUntil(now + 60));
    ASSERT_TRUE(pause.end());
    EXPECT_FALSE(pause.refresh(now));
    EXPECT_TRUE(pause.end()) << "ending no pause succeeds";
}

} // namespace
