// tidewall-replay --audit on a recorded stream, run as the real program.
#include "Daemon/KfsEvent.h"
#include "tests/support/BsmWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KfsRecordWriter.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value because it puts the program's path in front of them. Callers pass
// only what follows the program name.
ProgramResult run(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), std::string(TIDEWALL_BIN_DIR) + "/tidewall-replay");
    return runProgram({arguments});
}

TEST(TidewallReplay, PrintsEachFinishedProcessRecordAsJson)
{
    TempDirectory directory;
    // The pids lie above 4194304, the highest limit Linux allows, so none can belong to a live
    // process. The 0x77 byte comes after a trailer and so stands outside any record.
    const auto file = BsmWriter()
                          .header(2).argument(5000002).subject(5000001).trailer()
                          .header(23, BsmWriter::Form::bits64).subject(5000002, BsmWriter::Form::bits64)
                          .execArguments({"ls", "-l"}).path("/usr/bin/l\xFFs").trailer()
                          .header(1).subject(5000003).trailer()
                          .raw({0x77})
                          .header(43190).subject(5000004).execArguments({"/opt/tool"}).trailer()
                          .writeTo(directory.path() + "/audit.bsm");
    const ProgramResult result = run({"--audit", file});
    EXPECT_EQ(result.exitStatus, 0);
    // In the type 2 record the argument token gives the pid and the subject the parent. The type
    // 23 record has no parent of its own, so 5000001 is carried over from the first. Pid 5000004
    // was never announced and gets -1, and its path comes from its first argument for want of a
    // path token. The type 1 record prints nothing, and the invalid byte 0xFF becomes U+FFFD.
    EXPECT_EQ(result.standardOutput,
              "{\"type\":2,\"pid\":5000002,\"ppid\":5000001,\"path\":null,\"arguments\":[]}\n"
              "{\"type\":23,\"pid\":5000002,\"ppid\":5000001,\"path\":\"/usr/bin/l\xEF\xBF\xBDs\","
              "\"arguments\":[\"ls\",\"-l\"]}\n"
              "{\"type\":43190,\"pid\":5000004,\"ppid\":-1,\"path\":\"/opt/tool\",\"arguments\":[\"/opt/tool\"]}\n");
    EXPECT_EQ(result.standardError, "tidewall-replay: 1 unreadable records skipped\n");
}

TEST(TidewallReplay, PrintsEachFileEventThatPassesThePathFilters)
{
    TempDirectory directory;
    KfsRecordWriter stream;
    stream.dropped()
        .change(300, "/Users/a/doc.txt")
        .change(300, "/Users/a/doc.txt")
        .change(0, "/Users/a/kernel.txt")
        .change(300, "/Users/a/window_1.data")
        .rename(301, "/Users/a/doc.txt", "/Users/a/doc \"final\".txt")
        .change(302, "/Users/a/\xff")
        .change(303, "/Users/a/cut");
    const std::vector<uint8_t>& bytes = stream.bytes();
    // Dropping the last three bytes leaves the final record incomplete. It must vanish without a
    // line or a message, as the empty standard error shows.
    const std::string file = directory.write("fsevents.bin", std::string(bytes.begin(), bytes.end() - 3));

    const ProgramResult result = run({"--fsevents", file});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    // Eight records give two lines: the repeated change is printed once, and pid 0, window_1.data
    // and the path with an invalid byte are left out. The rename shows its new path, with the
    // quotes escaped.
    EXPECT_EQ(result.standardOutput, "{\"type\":4,\"pid\":300,\"path\":\"/Users/a/doc.txt\"}\n"
                             "{\"type\":3,\"pid\":301,\"path\":\"/Users/a/doc \\\"final\\\".txt\"}\n");
}

TEST(TidewallReplay, RefusesMissingFileAndBadUsage)
{
    const ProgramResult missing = run({"--audit", "/nonexistent/audit.bsm"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.standardError.find("cannot open /nonexistent/audit.bsm"), std::string::npos)
        << missing.standardError;
    EXPECT_EQ(run({"--fsevents", "/nonexistent/fsevents.bin"}).exitStatus, 1);
    // Covers missing operands, an unknown option with the right number of operands, and one
    // operand too many. All must end in 2, not the 1 of a file that cannot be opened.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"--audit"}, {"--fsevents"}, {"--bogus", "file"}, {"--audit", "a", "b"}}) {
        EXPECT_EQ(run(arguments).exitStatus, 2) << testing::PrintToString(arguments);
    }
}

} // namespace
