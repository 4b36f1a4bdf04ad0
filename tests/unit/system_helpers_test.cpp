/*
 * Exercises the system helpers against real processes and files rather than mocks. The version
 * tests feed text in through an environment variable and clear it afterwards, since it is shared
 * by the whole process. The process tests run small shell commands and read their status. The
 * ownership tests need root and are skipped otherwise; they work in temporary directories and read
 * owners back with lstat.
 */
#include "Shared/SystemHelpers.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct VersionCase {
    const char* version;
    bool supported;
};

// GoogleTest finds this by argument-dependent lookup and prints the version text in its messages
// instead of the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << c.version;
}

class SupportRule : public testing::TestWithParam<VersionCase> {};

TEST_P(SupportRule, FollowsTheTenEightRule)
{
    setenv("TIDEWALL_PLATFORM_VERSION", GetParam().version, 1);
    EXPECT_EQ(isSupportedOS(), GetParam().supported) << GetParam().version;
    unsetenv("TIDEWALL_PLATFORM_VERSION");
}

// Support starts at 10.8 and ends with major version 10: 11.0.0 is refused although it is higher.
// 10.15.7 shows that the minor number is compared as a number, since as text "15" would sort
// before "8".
INSTANTIATE_TEST_SUITE_P(Versions, SupportRule,
                         testing::Values(VersionCase{"10.8.0", true}, VersionCase{"10.15.7", true},
                                         VersionCase{"10.7.5", false}, VersionCase{"10.0.0", false},
                                         VersionCase{"11.0.0", false}, VersionCase{"9.9.9", false},
                                         VersionCase{"not-a-version", false}),
                         [](const testing::TestParamInfo<VersionCase>& param) {
                             std::string name = param.param.version;
                             for (char& c : name) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "10.8.0" becomes "10_8_0". The cast matters because isalnum is
                                 // undefined for negative char values.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(OSVersion, AllThreeNumbersOrNone)
{
    setenv("TIDEWALL_PLATFORM_VERSION", "10.12.1", 1);
    const auto version = getOSVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->majorVersion, 10);
    EXPECT_EQ(version->minorVersion, 12);
    EXPECT_EQ(version->bugfixVersion, 1);
    setenv("TIDEWALL_PLATFORM_VERSION", "10.12", 1);
    // A missing third number is not filled in with zero; the whole version is rejected.
    EXPECT_FALSE(getOSVersion());
    unsetenv("TIDEWALL_PLATFORM_VERSION");
}

TEST(OSVersion, TextNamesAllThreeNumbersOrSaysUnknown)
{
    setenv("TIDEWALL_PLATFORM_VERSION", "10.12.1", 1);
    EXPECT_EQ(osVersionText(), "Version 10.12.1");
    setenv("TIDEWALL_PLATFORM_VERSION", "10.12", 1);
    EXPECT_EQ(osVersionText(), "Version unknown");
    unsetenv("TIDEWALL_PLATFORM_VERSION");
}

TEST(ExecTaskAndWait, ReturnsTheToolsStatus)
{
    EXPECT_EQ(execTaskAndWait("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_EQ(execTaskAndWait("/bin/true", {}), 0);
    // A tool ended by a signal reports the signal's number, here 15.
    EXPECT_EQ(execTaskAndWait("/bin/sh", {"-c", "kill -TERM $$"}), SIGTERM);
    // A tool that cannot be started gives -1, which differs from any exit code, as those run from
    // 0 to 255.
    EXPECT_EQ(execTaskAndWait("/nonexistent/tool", {}), -1);
}

TEST(ExecTaskAndWait, ChildSeesOnlyTheStandardDescriptors)
{
    // Not close-on-exec, and high enough not to be one the shell opens itself.
    const int leaked = 100;
    ASSERT_EQ(dup2(STDERR_FILENO, leaked), leaked);
    // The shell exits with 0 only if the descriptor is absent from its own table, so an inherited
    // one shows up as status 1.
    const int64_t status = execTaskAndWait("/bin/sh", {"-c", "test ! -e /proc/self/fd/" + std::to_string(leaked)});
    // Closed before the check, so that the descriptor is gone whatever the result.
    close(leaked);
    EXPECT_EQ(status, 0);
}

TEST(SetFilePermissions, SetsModeAndFailsOnMissingFile)
{
    TempDirectory directory;
    const std::string file = directory.write("launch.plist", "x");
    ASSERT_TRUE(setFilePermissions(file, 0644));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_FALSE(setFilePermissions(directory.path() + "/missing", 0644));
}

class SetFileOwner : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all.
        if (geteuid() != 0) {
            GTEST_SKIP() << "changing ownership needs root";
        }
    }

    static uid_t ownerOf(const std::string& path)
    {
        struct stat info {};
        // lstat looks at a link itself, which the link test relies on. A failed lookup gives the
        // highest uid, which matches neither root nor the test owner.
        return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    }

    static constexpr uid_t someone = 4242;
};

TEST_F(SetFileOwner, RecursiveReachesTheSameItemsWithOrWithoutSlash)
{
    // Each suffix gets a fresh tree; in a reused one, the owners set by the first pass would hide
    // a failure in the second.
    for (const char* suffix : {"", "/"}) {
        TempDirectory directory;
        const std::string nested = directory.write("a/b/c.plist", "x");
        const std::string top = directory.write("top.plist", "x");
        ASSERT_TRUE(setFileOwner(directory.path() + suffix, someone, someone, true)) << suffix;
        for (const std::string& path : {directory.path(), directory.path() + "/a", directory.path() + "/a/b", nested, top}) {
            EXPECT_EQ(ownerOf(path), someone) << path << " suffix '" << suffix << "'";
        }
    }
}

TEST_F(SetFileOwner, NonRecursiveAndPlainFileTouchOnlyThePath)
{
    TempDirectory directory;
    const std::string inner = directory.write("inner.plist", "x");
    ASSERT_TRUE(setFileOwner(directory.path(), someone, someone, false));
    EXPECT_EQ(ownerOf(directory.path()), someone);
    // The file was created by root, so uid 0 shows that it was left alone.
    EXPECT_EQ(ownerOf(inner), 0u);

    // Asking for recursion on a plain file must still change that file.
    ASSERT_TRUE(setFileOwner(inner, someone, someone, true));
    EXPECT_EQ(ownerOf(inner), someone);
}

TEST_F(SetFileOwner, ChangesALinkNotItsTarget)
{
    TempDirectory directory;
    TempDirectory outside;
    const std::string target = outside.write("target", "x");
    const std::string link = directory.path() + "/link";
    // The target lies outside the tree, so it could change owner only if the link were followed.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(setFileOwner(directory.path(), someone, someone, true));
    EXPECT_EQ(ownerOf(link), someone);
    EXPECT_EQ(ownerOf(target), 0u);
}

TEST_F(SetFileOwner, MissingPathFails)
{
    TempDirectory directory;
    // The report mode must not affect the result: both give false.
    for (const auto report : {OwnershipFailure::silent, OwnershipFailure::logged}) {
        EXPECT_FALSE(setFileOwner(directory.path() + "/missing", 0, 0, true, report));
    }
}

} // namespace
