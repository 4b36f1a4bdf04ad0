#include "Daemon/SuspendedProcesses.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using platform::ProcessIdentity;

namespace {

// Log lines are read from stderr; the switch is read once, at the first line.
const bool logsOnStderr = setenv("TIDEWALL_LOG_STDERR", "1", 1) == 0;

TEST(SuspendedProcesses, KeepsWhatWasSavedInAFileOfRootsAlone)
{
    TempDirectory root;
    const SuspendedProcesses kept(root.path() + "/run/com.brightmoor.tidewall/suspendedProcesses.json");
    EXPECT_TRUE(kept.load().empty()) << "no file yet";

    const std::vector<SuspendedOffender> offenders = {
        {{4242, 170305ull}, {}, {"/home/a/1.doc", "/home/a/\xff.doc"}},
        {{812, 99ull}, {{640, 98ull}, {77, 12ull}}, {}},
    };
    ASSERT_TRUE(kept.save(offenders));
    const auto loaded = kept.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].process, (ProcessIdentity{4242, 170305ull}));
    EXPECT_EQ(loaded[0].files[0], "/home/a/1.doc");
    EXPECT_EQ(loaded[1], offenders[1]);

    struct stat file{}, folder{};
    ASSERT_EQ(stat(kept.path.c_str(), &file), 0);
    ASSERT_EQ(stat((root.path() + "/run/com.brightmoor.tidewall").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0755u);

    ASSERT_TRUE(kept.save({}));
    EXPECT_TRUE(kept.load().empty());
}

TEST(SuspendedProcesses, ADamagedFileIsLoggedAndCountsAsEmpty)
{
    ASSERT_TRUE(logsOnStderr);
    TempDirectory root;
    const SuspendedProcesses kept(root.write("suspended.json", "{\"suspended\": [{\"process\": {\"pid\": \"x\"}}"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kept.load().empty());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("failed to read the list of suspended processes"));
}

} // namespace
