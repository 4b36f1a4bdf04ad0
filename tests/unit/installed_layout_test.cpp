/*
 * Checks two functions that take their answer from the environment: the install path builder with
 * an optional root prefix, and the OS version getter with an optional override. Each test sets its
 * variable before the call and unsets it at the end, because the environment belongs to the whole
 * process and a leftover value would change the result of later tests.
 */
#include "Shared/InstalledLayout.h"
#include "Shared/SystemHelpers.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

struct EnvCase {
    const char* value; // nullptr: unset
    const char* expectedPlist;
};

class RootPrefix : public testing::TestWithParam<EnvCase> {};

TEST_P(RootPrefix, PrefixesEveryLayoutPath)
{
    const EnvCase& c = GetParam();
    if (c.value) {
        setenv("TIDEWALL_ROOT", c.value, 1);
    } else {
        // A value inherited from the shell that started the tests would otherwise spoil the unset
        // case.
        unsetenv("TIDEWALL_ROOT");
    }
    EXPECT_EQ(layout::launchDaemonPlist(), c.expectedPlist);
    unsetenv("TIDEWALL_ROOT");
}

INSTANTIATE_TEST_SUITE_P(Values, RootPrefix,
                         testing::Values(EnvCase{nullptr, "/Library/LaunchDaemons/com.brightmoor.tidewall.plist"},
                                         EnvCase{"/", "/Library/LaunchDaemons/com.brightmoor.tidewall.plist"},
                                         EnvCase{"/tmp/stage", "/tmp/stage/Library/LaunchDaemons/com.brightmoor.tidewall.plist"},
                                         EnvCase{"/tmp/stage//", "/tmp/stage/Library/LaunchDaemons/com.brightmoor.tidewall.plist"}));

TEST(OSVersion, DeclaredLevelAndOverride)
{
    unsetenv("TIDEWALL_PLATFORM_VERSION");
    auto declared = getOSVersion();
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->majorVersion, 10);
    EXPECT_EQ(declared->minorVersion, 15);
    EXPECT_EQ(declared->bugfixVersion, 7);

    setenv("TIDEWALL_PLATFORM_VERSION", "10.7.5", 1);
    auto lion = getOSVersion();
    ASSERT_TRUE(lion);
    EXPECT_EQ(lion->minorVersion, 7);

    // A malformed override gives no version at all instead of the declared 10.15.7: "10.8" lacks
    // its third number and "10.8.1junk" has text after it.
    for (const char* bad : {"", "10.8", "x.y.z", "10.8.1junk"}) {
        setenv("TIDEWALL_PLATFORM_VERSION", bad, 1);
        EXPECT_FALSE(getOSVersion()) << bad;
    }
    unsetenv("TIDEWALL_PLATFORM_VERSION");
}

} // namespace
