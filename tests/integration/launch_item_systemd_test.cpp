// Load and unload against the harness's stand-in systemctl, so neither the host's systemd nor
// its unit directory is touched.
#include "Shared/FileContents.h"
#include "Shared/LaunchItem.h"
#include "tests/support/DaemonHarness.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Runs controlLaunchItem under a DaemonHarness root and checks its return value, the unit file on
// disk, the recorded systemctl calls and the log. Each test calls start() itself, rather than
// relying on SetUp, because the harness options differ between tests; plist_ and unit_ stay empty
// until then.
class LaunchItemWithSystemd : public testing::Test {
protected:
    void start(DaemonHarness::Options options = {})
    {
        if (!DaemonHarness::available()) {
            GTEST_SKIP() << "needs root";
        }
        harness_ = std::make_unique<DaemonHarness>(options);
        plist_ = harness_->stageLaunchDaemonPlist();
        unit_ = harness_->rooted("/etc/systemd/system/com.brightmoor.tidewall.service");
    }

    std::unique_ptr<DaemonHarness> harness_;
    std::string plist_;
    std::string unit_;
};

TEST_F(LaunchItemWithSystemd, LoadWritesTheUnitThenReloadsAndStartsAndUnloadUndoesIt)
{
    start();
    ASSERT_EQ(controlLaunchItem(launchItemLoad, plist_, harness_->root()), 0);
    // The newlines on both sides make the match a whole line, and the path in it carries no
    // harness root. A unit that cannot be read becomes an empty string, so the check fails instead
    // of throwing.
    EXPECT_NE(readWholeFile(unit_).value_or("").find("\nExecStart=\"/Library/Brightmoor/Tidewall/Tidewall\"\n"),
              std::string::npos);
    // The mask keeps just the read, write and execute bits, which must then equal 0644 exactly.
    EXPECT_EQ(fs::status(unit_).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(harness_->systemctlCalls(), systemctlLoadCalls);

    // Any action other than load unloads.
    ASSERT_EQ(controlLaunchItem(7, plist_, harness_->root()), 0);
    EXPECT_FALSE(fs::exists(unit_));
    // The harness keeps the calls since the test began, so the load's calls still come first.
    std::vector<std::string> expected = systemctlLoadCalls;
    expected.insert(expected.end(), systemctlUnloadCalls.begin(), systemctlUnloadCalls.end());
    EXPECT_EQ(harness_->systemctlCalls(), expected);

    // Nothing loaded: nothing to stop.
    EXPECT_EQ(controlLaunchItem(launchItemUnload, plist_, harness_->root()), 0);
    EXPECT_EQ(harness_->systemctlCalls(), expected);
}

// Installed by the package, the unit is the service: "-reset" stops and starts it, and no unit
// of the installer's comes to stand over it.
TEST_F(LaunchItemWithSystemd, APackagedUnitIsStoppedAndStartedAsItIs)
{
    start();
    const std::string packaged = harness_->rooted("/lib/systemd/system/com.brightmoor.tidewall.service");
    fs::create_directories(fs::path(packaged).parent_path());
    std::ofstream(packaged) << systemdUnitText(*readLaunchItem(plist_));
    ASSERT_EQ(controlLaunchItem(launchItemUnload, plist_, harness_->root()), 0);
    ASSERT_EQ(controlLaunchItem(launchItemLoad, plist_, harness_->root()), 0);
    EXPECT_EQ(harness_->systemctlCalls(), (std::vector<std::string>{"stop com.brightmoor.tidewall.service",
                                                                    "start com.brightmoor.tidewall.service"}));
    EXPECT_FALSE(fs::exists(unit_));
    EXPECT_TRUE(fs::exists(packaged));
}

TEST_F(LaunchItemWithSystemd, FailingSystemctlGivesItsStatusAndTheCause)
{
    start();
    harness_->failSystemctl("enable", 5);
    EXPECT_EQ(controlLaunchItem(launchItemLoad, plist_, harness_->root()), 5);
    EXPECT_EQ(harness_->logMessagesContaining("failed to run systemctl enable --now com.brightmoor.tidewall.service (status 5)").size(), 1u);
}

TEST_F(LaunchItemWithSystemd, WithoutSystemdLoadFailsAndOnlyALoadedItemCannotBeUnloaded)
{
    start({.logind = false});
    EXPECT_EQ(controlLaunchItem(launchItemLoad, plist_, harness_->root()), -1);
    EXPECT_FALSE(fs::exists(unit_));
    // Never loaded: nothing to stop, systemd or not.
    EXPECT_EQ(controlLaunchItem(launchItemUnload, plist_, harness_->root()), 0);

    // A unit file put there by hand is enough to count as loaded: the same unload that just
    // returned 0 now returns -1 and leaves the file in place.
    fs::create_directories(fs::path(unit_).parent_path());
    std::ofstream(unit_) << "[Unit]\n";
    EXPECT_EQ(controlLaunchItem(launchItemUnload, plist_, harness_->root()), -1);
    EXPECT_TRUE(fs::exists(unit_));
    EXPECT_TRUE(harness_->systemctlCalls().empty());
    // Three calls were made but two lines are expected, as many as returned -1.
    EXPECT_EQ(harness_->logMessagesContaining("(systemd is not running)").size(), 2u);
}

TEST_F(LaunchItemWithSystemd, NonZeroForAMissingPropertyList)
{
    start();
    EXPECT_NE(controlLaunchItem(launchItemLoad, harness_->rooted("/missing.plist"), harness_->root()), 0);
    EXPECT_TRUE(harness_->systemctlCalls().empty());
}

} // namespace
