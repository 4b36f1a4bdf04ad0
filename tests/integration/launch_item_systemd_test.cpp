// Load and unload against a stand-in systemctl, in a private mount namespace so that neither
// the host's /run/systemd nor its systemctl is touched.
#include "Shared/LaunchItem.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LaunchItemWithSystemd : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        ASSERT_TRUE(enterPrivateMountNamespace());
        root_ = std::make_unique<TempDirectory>();
        calls_ = root_->path() + "/systemctl.calls";
        // Records each call; fails the verb named in the failure file, as systemctl would.
        const std::string standIn = writeScript(root_->path() + "/systemctl",
                                                "#!/bin/sh\necho \"$*\" >> " + calls_ + "\n"
                                                "[ \"$1\" = \"$(cat " + root_->path() + "/fail 2>/dev/null)\" ] && exit 5\nexit 0\n");
        ASSERT_TRUE(bindMount(standIn, "/usr/bin/systemctl"));
        setenv("TIDEWALL_ROOT", root_->path().c_str(), 1);
        plist_ = root_->write("Library/LaunchDaemons/com.brightmoor.tidewall.plist",
                              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
                              "<string>com.brightmoor.tidewall</string><key>ProgramArguments</key><array>"
                              "<string>/Library/Brightmoor/Tidewall/Tidewall</string></array></dict></plist>");
        unit_ = root_->path() + "/etc/systemd/system/com.brightmoor.tidewall.service";
    }

    void TearDown() override { unsetenv("TIDEWALL_ROOT"); }

    void systemdRuns() { ASSERT_TRUE(mountTmpfs("/run/systemd") && std::filesystem::create_directory("/run/systemd/system")); }

    std::unique_ptr<TempDirectory> root_;
    std::string calls_;
    std::string plist_;
    std::string unit_;
};

TEST_F(LaunchItemWithSystemd, LoadWritesTheUnitThenReloadsAndStarts)
{
    systemdRuns();
    ASSERT_EQ(controlLaunchItem(launchItemLoad, plist_), 0);
    EXPECT_NE(readAll(unit_).find("ExecStart=\"/Library/Brightmoor/Tidewall/Tidewall\"\n"), std::string::npos);
    EXPECT_EQ(readAll(calls_), "daemon-reload\nenable --now com.brightmoor.tidewall.service\n");
    EXPECT_EQ(std::filesystem::status(unit_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    ASSERT_EQ(controlLaunchItem(launchItemUnload, plist_), 0);
    EXPECT_FALSE(std::filesystem::exists(unit_));
    EXPECT_EQ(readAll(calls_), "daemon-reload\nenable --now com.brightmoor.tidewall.service\n"
                               "disable --now com.brightmoor.tidewall.service\ndaemon-reload\n");
}

TEST_F(LaunchItemWithSystemd, AnyActionOtherThanLoadUnloadsAndUnloadingNothingSucceeds)
{
    systemdRuns();
    EXPECT_EQ(controlLaunchItem(launchItemUnload, plist_), 0);
    EXPECT_EQ(readAll(calls_), "");
    ASSERT_EQ(controlLaunchItem(launchItemLoad, plist_), 0);
    EXPECT_EQ(controlLaunchItem(7, plist_), 0);
    EXPECT_FALSE(std::filesystem::exists(unit_));
}

TEST_F(LaunchItemWithSystemd, FailingSystemctlGivesItsStatus)
{
    systemdRuns();
    root_->write("fail", "enable");
    EXPECT_EQ(controlLaunchItem(launchItemLoad, plist_), 5);
}

TEST_F(LaunchItemWithSystemd, NonZeroWithoutSystemdOrPlist)
{
    // /run/systemd of the namespace without "system": systemd is not running.
    ASSERT_TRUE(mountTmpfs("/run/systemd"));
    EXPECT_NE(controlLaunchItem(launchItemLoad, plist_), 0);
    EXPECT_FALSE(std::filesystem::exists(unit_));
    EXPECT_EQ(readAll(calls_), "");

    ASSERT_TRUE(std::filesystem::create_directory("/run/systemd/system"));
    EXPECT_NE(controlLaunchItem(launchItemLoad, root_->path() + "/missing.plist"), 0);
    EXPECT_EQ(readAll(calls_), "");
}

} // namespace
