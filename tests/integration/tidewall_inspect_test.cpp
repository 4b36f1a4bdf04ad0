// The inspection tool against a staged daemon directory.
#include "Daemon/Binary.h"
#include "Shared/FileContents.h"
#include "Shared/PropertyList.h"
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

// Members initialise in declaration order, so root must stay first: directory and tool are both
// built from it, and the constructor body then uses all three.
struct StagedDaemon {
    TempDirectory root;
    std::string directory = root.path() + "/Library/Brightmoor/Tidewall";
    std::string tool = copyOfProgram(root, "/bin/ls", "tool");

    StagedDaemon()
    {
        std::filesystem::create_directories(directory);
        // An approval maps a path to the hash of the file's contents. The same hash has to come
        // back as the tool's identifier below.
        writeStringDictionaryFile(directory + "/approvedBinaries.plist", {{tool, hashFile(tool)}});
        // Known by the names the kernel gives the files run from /bin/ls and /bin/zip.
        writeStringDictionaryFile(directory + "/installedApps.plist",
                                  {{"/usr/bin/ls", "coreutils"}, {"/usr/bin/zip", "OLD"}});
        // The gray list names coreutils, which is also the baseline identifier of /usr/bin/ls.
        // That one program therefore matches two lists, and the test can check which of them wins.
        root.write("Library/Brightmoor/Tidewall/grayList.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>coreutils</string></array></plist>");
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
    // One missing path is enough for status 1, yet the path before it is still reported and both
    // records come out in argument order.
    EXPECT_EQ(withMissing.exitStatus, 1);
    const auto records = jsonLines(withMissing.standardOutput);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["path"], missing);
    EXPECT_EQ(records[1]["identifier"], "");
    EXPECT_EQ(records[1]["sign"], " has a signing issue");
    EXPECT_EQ(records[1]["error"], "No such file or directory");

    // Without --json the same verdict is printed as labelled lines, with only the flags that are
    // true named after "flags:".
    const ProgramResult summary = daemon.inspect({"/bin/ls"});
    EXPECT_EQ(summary.exitStatus, 0);
    EXPECT_THAT(summary.standardOutput, HasSubstr("sign: validly signed by Apple"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("identifier: coreutils"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("file: /usr/bin/ls"));
    EXPECT_THAT(summary.standardOutput, HasSubstr("flags: isApple, isGrayListed"));

    // Status 2 is kept for wrong usage, here no path at all and an unknown option, so a script can
    // tell it from the 1 of a path that could not be judged.
    EXPECT_EQ(daemon.inspect({}).exitStatus, 2);
    EXPECT_EQ(daemon.inspect({"--verbose", "/bin/ls"}).exitStatus, 2);
}

// Nothing but a regular file is opened for reading, so neither a FIFO without a writer nor a
// device that never ends holds the tool up; a link is judged by the file exec would run.
TEST(TidewallInspect, FifoDeviceAndLinksGetAVerdictWithoutWaiting)
{
    StagedDaemon daemon;
    const std::string fifo = daemon.root.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = daemon.root.path() + "/link";
    std::filesystem::create_symlink("/usr/bin/zip", link);
    const std::string dangling = daemon.root.path() + "/dangling";
    std::filesystem::create_symlink(daemon.root.path() + "/nowhere", dangling);

    // The expected outcome for one path. An empty error means that the record has no error text,
    // and an empty identifier that the file was not identified.
    struct Case {
        std::string path;
        int exitStatus;
        std::string file;
        std::string identifier;
        std::string error;
    };
    // The two links differ in "file": the dangling one has no target to name and keeps its own
    // path, while the good one is reported as /usr/bin/zip.
    const Case cases[] = {
        {fifo, 1, fifo, "", "not a regular file"},
        {"/dev/zero", 1, "/dev/zero", "", "not a regular file"},
        {dangling, 1, dangling, "", "No such file or directory"},
        {link, 0, "/usr/bin/zip", "zip", ""},
    };
    for (const Case& c : cases) {
        // Started as a child and polled for its end before wait() is called, so a tool that hangs
        // on the FIFO or the device fails the assertion with the path in its message.
        ChildProcess inspect({{std::string(TIDEWALL_BIN_DIR) + "/tidewall-inspect", "--json", c.path},
                              {"TIDEWALL_ROOT=" + daemon.root.path()}, {}, {}});
        ASSERT_TRUE(eventually([&] { return inspect.hasEnded(); })) << c.path << ": the tool is stuck";
        const ProgramResult result = inspect.wait();
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.path;
        const auto records = jsonLines(result.standardOutput);
        ASSERT_EQ(records.size(), 1u) << c.path;
        EXPECT_EQ(records[0]["file"], c.file) << c.path;
        EXPECT_EQ(records[0]["identifier"], c.identifier) << c.path;
        // value() supplies an empty string when the key is absent, so the good link, which has no
        // error, goes through the same comparison as the three failures.
        EXPECT_EQ(records[0].value("error", ""), c.error) << c.path;
        // Only the link to zip has an identifier, so it alone must be flagged as Apple's. The
        // other three must say false.
        EXPECT_EQ(records[0]["isApple"], !c.identifier.empty()) << c.path;
    }
}

} // namespace
