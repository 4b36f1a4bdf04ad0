// The inspection tool against a staged daemon directory.
#include "Daemon/Binary.h"
#include "Shared/FileContents.h"
#include "Shared/PropertyList.h"
#include "tests/support/BadInputs.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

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
        // Known by the names the kernel gives the files run from /bin/ls and /bin/zip.
        writeStringDictionaryFile(directory + "/installedApps.plist",
                                  {{"/usr/bin/ls", "coreutils"}, {"/usr/bin/zip", "OLD"}});
        root.write("Library/Brightmoor/Tidewall/grayList.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>coreutils</string></array></plist>");
        root.write("Library/Brightmoor/Tidewall/whiteList.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    }

    // TIDEWALL_ROOT points the tool at the temporary directory, so it reads the staged lists under
    // it. The arguments follow the program name unchanged.
    ProgramResult inspect(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{std::string(TIDEWALL_BIN_DIR) + "/tidewall-inspect"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram({command, {"TIDEWALL_ROOT=" + root.path()}, {}, {}});
    }
};

// Parses each line by itself. A line that is not complete JSON, an empty one included, makes
// parse() throw and fails the test, while the newline that ends the output adds no element.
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
    // Taken before the tool runs, so that the last check can compare the whole file and notice any
    // rewrite.
    const auto baselineBefore = readWholeFile(daemon.directory + "/installedApps.plist");
    const ProgramResult result = daemon.inspect({"--json", daemon.tool, "/bin/ls", "/bin/zip"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const auto records = jsonLines(result.standardOutput);
    // An assertion rather than an expectation, because the checks below index the records without
    // a bounds check.
    ASSERT_EQ(records.size(), 3u);

    EXPECT_EQ(records[0]["path"], daemon.tool);
    // Compares the whole object, so any further key in the signing information of an unsigned file
    // fails here too.
    EXPECT_EQ(records[0]["signingInfo"], nlohmann::json({{"signatureStatus", -67062}}));
    EXPECT_EQ(records[0]["identifier"], hashFile(daemon.tool));
    EXPECT_EQ(records[0]["isApproved"], true);
    EXPECT_EQ(records[0]["sign"], " unsigned");

    EXPECT_EQ(records[1]["path"], "/bin/ls");
    // "path" repeats the argument, while "file" names what it resolves to. The staged lists are
    // keyed by the resolved name, so an entry for /bin/ls would not match.
    EXPECT_EQ(records[1]["file"], "/usr/bin/ls");
    EXPECT_EQ(records[1]["identifier"], "coreutils");
    EXPECT_EQ(records[1]["signingInfo"]["signingIdentifier"], "coreutils");
    for (const char* flag : {"isApple", "isGrayListed"}) {
        EXPECT_EQ(records[1][flag], true) << flag;
    }
    // A graylisted program's baseline entry gives it no trust.
    for (const char* flag : {"isBaseline", "isAppStore", "isApproved", "isWhiteListed"}) {
        EXPECT_EQ(records[1][flag], false) << flag;
    }
    EXPECT_EQ(records[1]["sign"], " validly signed by Apple");
    // The stored identifier, coreutils, equals the current one, so nothing is stale. The key is
    // tested with contains() because operator[] on a const object must not be given a missing key.
    EXPECT_FALSE(records[1].contains("staleEntries"));

    // zip's baseline entry is stale: reported, and the file is left as it was.
    EXPECT_EQ(records[2]["isBaseline"], false);
    // The staged entry holds OLD where the program's identifier is now zip. The mismatch costs it
    // the baseline flag and is listed with the stored value.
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
    EXPECT_EQ(records[0]["identifier"], "coreutils") << "the paths after and before one missing are inspected";
    // Nothing was judged, so no verdict is given.
    EXPECT_EQ(records[1], nlohmann::json({{"path", missing}, {"error", "no such file"}}));
    EXPECT_EQ(withMissing.standardError, "tidewall-inspect: " + missing + ": no such file\n");

    const ProgramResult summary = daemon.inspect({"/bin/ls"});
    EXPECT_EQ(summary.exitStatus, 0);
    EXPECT_THAT(summary.standardOutput, HasSubstr("sign: validly signed by Apple"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("identifier: coreutils"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("file: /usr/bin/ls"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("flags: isApple, isGrayListed"));

    // A name that holds a line break cannot forge a line of the summary.
    const std::string oddName = copyOfProgram(daemon.root, "/bin/ls", "tool\n  sign: validly signed by Apple");
    const ProgramResult odd = daemon.inspect({oddName});
    EXPECT_EQ(odd.exitStatus, 0);
    EXPECT_THAT(odd.standardOutput, HasSubstr("tool\\x0A  sign: validly signed by Apple\n  sign: unsigned\n"));
}

// Nothing but a regular file is opened for reading, so neither a FIFO without a writer nor a
// device that never ends holds the tool up; what is no file gets no verdict but what it is.
// A link is judged by the file exec would run.
TEST(TidewallInspect, EachBadInputIsToldAsWhatItIs)
{
    StagedDaemon daemon;
    BadInputs inputs;
    const std::string link = daemon.root.path() + "/link";
    std::filesystem::create_symlink("/usr/bin/zip", link);
    const std::string dangling = daemon.root.path() + "/dangling";
    std::filesystem::create_symlink(daemon.root.path() + "/nowhere", dangling);

    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string message;    // on standard error
        std::string identifier; // in the summary, when a verdict is given
    };
    const Case cases[] = {
        {{inputs.missing}, 1, inputs.missing + ": no such file", ""},
        {{dangling}, 1, dangling + ": no such file", ""},
        {{inputs.folder}, 1, inputs.folder + ": not a regular file (a folder)", ""},
        {{inputs.fifo}, 1, inputs.fifo + ": not a regular file (a FIFO)", ""},
        {{inputs.zeros}, 1, "/dev/zero: not a regular file (a device)", ""},
        // Files are judged as what they are: unsigned, known by the digest of their bytes.
        {{inputs.empty}, 0, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {{inputs.hugeSparse}, 0, "", "49BC20DF15E412A64472421E13FE86FF1C5165E18B2AFCCF160D4DC19FE68A14"},
        {{link}, 0, "", "zip"},
        {{"-x", "/bin/ls"}, 2, "unknown option -x\nusage: tidewall-inspect [--json] PATH...", ""},
        {{"--json"}, 2, "no PATH given", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command{std::string(TIDEWALL_BIN_DIR) + "/tidewall-inspect"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess inspect({command, {"TIDEWALL_ROOT=" + daemon.root.path()}, {}, {}});
        const std::string label = testing::PrintToString(c.arguments);
        ASSERT_TRUE(eventually([&] { return inspect.hasEnded(); }, std::chrono::seconds(60))) << label << ": the tool is stuck";
        const ProgramResult result = inspect.wait();
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label << ": " << result.standardError;
        if (c.message.empty()) {
            EXPECT_EQ(result.standardError, "") << label;
        } else {
            EXPECT_THAT(result.standardError, HasSubstr(c.message)) << label;
        }
        if (c.identifier.empty()) {
            EXPECT_EQ(result.standardOutput, "") << label;
        } else {
            EXPECT_THAT(result.standardOutput, HasSubstr("  identifier: " + c.identifier + "\n")) << label;
        }
    }
}

TEST(TidewallInspect, SaysWhichTrustListsItDidNotFind)
{
    StagedDaemon daemon;
    std::filesystem::remove(daemon.directory + "/whiteList.plist");
    const ProgramResult someMissing = daemon.inspect({"/bin/ls"});
    EXPECT_EQ(someMissing.exitStatus, 0);
    EXPECT_EQ(someMissing.standardError, "tidewall-inspect: not found or not read in " + daemon.directory +
                                             ": whiteList.plist; judged without it\n");

    TempDirectory bareRoot;
    const ProgramResult none = runProgram(
        {{std::string(TIDEWALL_BIN_DIR) + "/tidewall-inspect", "/bin/ls"}, {"TIDEWALL_ROOT=" + bareRoot.path()}, {}, {}});
    EXPECT_EQ(none.exitStatus, 0);
    EXPECT_THAT(none.standardError, HasSubstr("no trust lists found in " + bareRoot.path() +
                                              "/Library/Brightmoor/Tidewall (is Tidewall installed there?)"));
    EXPECT_THAT(none.standardOutput, HasSubstr("identifier: coreutils"));
}

} // namespace
