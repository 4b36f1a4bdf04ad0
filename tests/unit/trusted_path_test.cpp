/*
 * Checks who besides root could alter a file, given its own owner and mode and those of the
 * directories on its path. The table-driven test starts from a root-only layout, applies one
 * change and compares the reported reason; no reason means that only root can write. The link test
 * builds two directories, one owned by a user, and crosses them with symbolic links. Both need
 * root to hand files to other uids.
 */
#include "Shared/TrustedPath.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each case builds <tmp>/dir/list.plist (root-owned, 0755 and 0644), then changes one thing.
struct TrustCase {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function,
    // not the test that called it.
    void (*change)(const std::string& directory, const std::string& file);
    const char* reason; // a part of the reason, or nullptr when only root can write
};

// Prints the case name in failure messages rather than the pointers in the struct.
void PrintTo(const TrustCase& c, std::ostream* out)
{
    *out << c.name;
}

// Group write access counts only for groups other than 0, so mode 0664 passes with root's group
// and fails with group 100. A world-writable directory passes with the sticky bit, which stops
// users from renaming or deleting entries that belong to others.
const TrustCase trustCases[] = {
    {"root_only", [](const std::string&, const std::string&) {}, nullptr},
    {"root_group_writable", [](const std::string&, const std::string& f) { chmod(f.c_str(), 0664); }, nullptr},
    {"file_owned_by_user", [](const std::string&, const std::string& f) { ASSERT_EQ(chown(f.c_str(), 1000, 0), 0); },
     "list.plist is owned by uid 1000"},
    {"file_group_writable", [](const std::string&, const std::string& f) { ASSERT_EQ(chown(f.c_str(), 0, 100), 0); chmod(f.c_str(), 0664); },
     "list.plist is writable by group 100"},
    {"file_world_writable", [](const std::string&, const std::string& f) { chmod(f.c_str(), 0666); },
     "list.plist is writable by everyone"},
    {"directory_owned_by_user", [](const std::string& d, const std::string&) { ASSERT_EQ(chown(d.c_str(), 1000, 1000), 0); },
     "dir is owned by uid 1000"},
    {"directory_world_writable", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0777); },
     "dir is writable by everyone"},
    {"directory_sticky", [](const std::string& d, const std::string&) { chmod(d.c_str(), 01777); }, nullptr},
};

class TrustedPath : public testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to own files as other users";
        }
    }
};

TEST_P(TrustedPath, OnlyRootCanWriteTheFileOrAnyDirectoryAbove)
{
    TempDirectory temporary;
    const std::string file = temporary.write("dir/list.plist", "x");
    const std::string directory = temporary.path() + "/dir";
    // Modes are set explicitly because those at creation depend on the umask. The case's change
    // must come after, or these calls would undo its chmod.
    chmod(directory.c_str(), 0755);
    chmod(file.c_str(), 0644);
    GetParam().change(directory, file);

    const auto reason = nonRootWriter(file);
    if (!GetParam().reason) {
        EXPECT_FALSE(reason) << *reason;
        EXPECT_TRUE(isTrustedPath(file));
    } else {
        ASSERT_TRUE(reason);
        // Only a part is compared, since the full reason may also contain the temporary path.
        EXPECT_NE(reason->find(GetParam().reason), std::string::npos) << *reason;
        EXPECT_FALSE(isTrustedPath(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedPath, testing::ValuesIn(trustCases),
                         [](const testing::TestParamInfo<TrustCase>& param) { return std::string(param.param.name); });

TEST(TrustedPathLinks, ChecksTheLinkAndWhereItLeads)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDirectory temporary;
    const std::string userFile = temporary.write("user/list.plist", "x");
    // Only the directory changes hands; the file inside still belongs to root. A reason naming uid
    // 1000 must therefore come from the directory.
    ASSERT_EQ(chown((temporary.path() + "/user").c_str(), 1000, 1000), 0);
    const std::string rootFile = temporary.write("root/list.plist", "x");
    chmod((temporary.path() + "/root").c_str(), 0755);

    // The link sits in root's own directory, so checking just the place where it lies would find
    // nothing.
    const std::string toUser = temporary.path() + "/root/to-user";
    ASSERT_EQ(symlink(userFile.c_str(), toUser.c_str()), 0);
    const auto throughLink = nonRootWriter(toUser);
    ASSERT_TRUE(throughLink);
    EXPECT_NE(throughLink->find("owned by uid 1000"), std::string::npos) << *throughLink;

    // A link to a root-only file, but the user could replace the link itself.
    const std::string linkInUserDirectory = temporary.path() + "/user/to-root";
    ASSERT_EQ(symlink(rootFile.c_str(), linkInUserDirectory.c_str()), 0);
    EXPECT_TRUE(nonRootWriter(linkInUserDirectory));

    // A missing file yields a reason instead of passing as root-only.
    EXPECT_TRUE(nonRootWriter(temporary.path() + "/root/missing.plist"));
    // A directory can be checked itself, and a trailing slash does not matter.
    EXPECT_FALSE(nonRootWriter(temporary.path() + "/root/"));
}

} // namespace
