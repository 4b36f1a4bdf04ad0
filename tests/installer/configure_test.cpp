// Configure in-process, on a staged root: which states count as installed, and an action
// code other than install or uninstall leaves the tree as it is.
#include "Installer/Configure.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ConfigureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "Configure runs only as root";
        }
        setenv("TIDEWALL_ROOT", root.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TIDEWALL_ROOT"); }

    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> tree;
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            tree[entry.path().string()] = entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir";
        }
        return tree;
    }

    TempDirectory root;
};

TEST_F(ConfigureTest, AnyTraceCountsAsInstalled)
{
    EXPECT_FALSE(Configure().isInstalled());
    root.write("Library/LaunchDaemons/unrelated.plist", "x");
    root.write("Library/Brightmoor/other-product/x", "x");
    EXPECT_FALSE(Configure().isInstalled()) << "the shared folders alone are no installation";

    for (const char* trace : {"Library/LaunchDaemons/com.brightmoor.tidewall.plist", "Library/Tidewall/x",
                              "Library/Brightmoor/Tidewall/x"}) {
        const std::string path = root.write(trace, "x");
        EXPECT_TRUE(Configure().isInstalled()) << trace;
        fs::remove_all(fs::path(trace).parent_path().filename() == "LaunchDaemons" ? path : fs::path(path).parent_path().string());
    }
    EXPECT_FALSE(Configure().isInstalled());
}

TEST_F(ConfigureTest, UnknownActionChangesNothingAndSucceeds)
{
    root.write("Library/LaunchDaemons/com.brightmoor.tidewall.plist", "<plist/>");
    root.write("Library/Brightmoor/Tidewall/approvedBinaries.plist", "approvals");
    root.write("Library/Tidewall/old", "old");
    const auto before = snapshot();

    EXPECT_TRUE(Configure().configure(2));
    EXPECT_EQ(snapshot(), before);
}

} // namespace
