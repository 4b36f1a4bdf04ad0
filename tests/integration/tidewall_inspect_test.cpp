// The inspection tool against a staged daemon directory.
#include "Daemon/Binary.h"
#include "Shared/FileContents.h"
#include "Shared/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace {

using testing::HasSubstr;

struct StagedDaemon {
    TempDirectory root;
    std::string directory = root.path() + "/Library/Brightmoor/Tidewall";
    std::string tool = copyOfProgram(root, "/bin/ls", "tool");

    StagedDaemon()
    {
        std::filesystem::create_directories(directory);
        writeStringDictionaryFile(directory + "/approvedBinaries.plist", {{tool, hashFile(tool)}});
        writeStringDictionaryFile(directory + "/installedApps.plist", {{"/bin/ls", "coreutils"}, {"/bin/cat", "OLD"}});
        root.write("Library/Brightmoor/Tidewall/grayList.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>coreutils</string></array></plist>");
    }

    ProgramResult inspect(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{std::string(TIDEWALL_BIN_DIR) + "/tidewall-inspect"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram({command, {"TIDEWALL_ROOT=" + root.path()}, {}, {}});
    }
};

std::vector<nlohmann::json> jsonLines(const std::string& output)
{
    std::vector<nlohmann::json> objects;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    return objects;
}

TEST(TidewallInspect, ClassifiesAgainstTheStagedListsWithoutChangingThem)
{
    StagedDaemon daemon;
    const auto baselineBefore = readWholeFile(daemon.directory + "/installedApps.plist");
    const ProgramResult result = daemon.inspect({"--json", daemon.tool, "/bin/ls", "/bin/cat"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto records = jsonLines(result.standardOutput);
    ASSERT_EQ(records.size(), 3u);

    EXPECT_EQ(records[0]["path"], daemon.tool);
    EXPECT_EQ(records[0]["signingInfo"], nlohmann::json({{"signatureStatus", -67062}}));
    EXPECT_EQ(records[0]["identifier"], hashFile(daemon.tool));
    EXPECT_EQ(records[0]["isApproved"], true);
    EXPECT_EQ(records[0]["sign"], " unsigned");

    EXPECT_EQ(records[1]["identifier"], "coreutils");
    EXPECT_EQ(records[1]["signingInfo"]["signingIdentifier"], "coreutils");
    for (const char* flag : {"isApple", "isBaseline", "isGrayListed"}) {
        EXPECT_EQ(records[1][flag], true) << flag;
    }
    for (const char* flag : {"isAppStore", "isApproved", "isWhiteListed"}) {
        EXPECT_EQ(records[1][flag], false) << flag;
    }
    EXPECT_EQ(records[1]["sign"], " validly signed by Apple");
    EXPECT_FALSE(records[1].contains("staleEntries"));

    // /bin/cat's baseline entry is stale: reported, and the file is left as it was.
    EXPECT_EQ(records[2]["isBaseline"], false);
    EXPECT_EQ(records[2]["staleEntries"],
              nlohmann::json::parse(R"([{"list": "installedApps.plist", "storedIdentifier": "OLD"}])"));
    EXPECT_EQ(readWholeFile(daemon.directory + "/installedApps.plist"), baselineBefore);
}

TEST(TidewallInspect, MissingPathsUsageAndTheSummary)
{
    StagedDaemon daemon;
    const std::string missing = daemon.root.path() + "/gone";
    const ProgramResult withMissing = daemon.inspect({"--json", "/bin/ls", missing});
    EXPECT_EQ(withMissing.exitStatus, 1);
    const auto records = jsonLines(withMissing.standardOutput);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["path"], missing);
    EXPECT_EQ(records[1]["identifier"], "");
    EXPECT_EQ(records[1]["sign"], " has a signing issue");

    const ProgramResult summary = daemon.inspect({"/bin/ls"});
    EXPECT_EQ(summary.exitStatus, 0);
    EXPECT_THAT(summary.standardOutput, HasSubstr("sign: validly signed by Apple"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("identifier: coreutils"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("flags: isApple, isBaseline, isGrayListed"));

    EXPECT_EQ(daemon.inspect({}).exitStatus, 2);
    EXPECT_EQ(daemon.inspect({"--verbose", "/bin/ls"}).exitStatus, 2);
}

} // namespace
