// scripts/make-graylist: the graylist follows the release it is made on, from the interpreter
// families, never from one release's version numbers.
#include "Shared/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace {

const std::string script = std::string(TIDEWALL_SOURCE_DIR) + "/scripts/make-graylist";
const std::string families = std::string(TIDEWALL_SOURCE_DIR) + "/Installer/Resources/grayListFamilies.txt";

TEST(GrayListFamilies, ANewReleasesInterpretersAreListedAndNothingBeside)
{
    TempDirectory folder;
    // A later release's names, with neighbours of each interpreter that are none.
    const std::string names = folder.write("names", "python3.13-minimal\npython3.13-dev\npython3-minimal\nperl-base\n"
                                                    "libperl5.40\nlibperl-dev\nruby3.3\nruby3.3-dev\nnodejs\nnodejs-doc\n"
                                                    "php8.4-cli\nphp8.4-common\nlua5.4\nliblua5.4-dev\nguile-3.0\n"
                                                    "openjdk-21-jre-headless\nopenjdk-21-jdk\nr-base-core\ncoreutils\n");
    const std::string output = folder.path() + "/grayList.plist";
    const ProgramResult result = runProgram({{script, families, output}, {"PACKAGE_NAMES=" + names}, {}, {}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readStringArrayFile(output),
              (std::vector<std::string>{"python3.13-minimal", "perl-base", "libperl5.40", "ruby3.3", "nodejs", "php8.4-cli",
                                        "lua5.4", "guile-3.0", "r-base-core", "openjdk-21-jre-headless"}));
    // A family this release lacks is named, not silently dropped.
    EXPECT_NE(result.standardError.find("no package of this release matches pypy3"), std::string::npos);

    const std::string none = folder.write("none", "coreutils\n");
    const ProgramResult empty = runProgram({{script, families, folder.path() + "/empty.plist"}, {"PACKAGE_NAMES=" + none}, {}, {}});
    EXPECT_EQ(empty.exitStatus, 1);
    EXPECT_NE(empty.standardError.find("nothing written"), std::string::npos);
}

} // namespace
