// tidewall-replay on recorded streams and on what is none, run as the real program.
#include "Daemon/KfsEvent.h"
#include "tests/support/BadInputs.h"
#include "tests/support/BsmWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KfsRecordWriter.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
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
    EXPECT_EQ(result.standardOutput,
              "{\"type\":2,\"pid\":5000002,\"ppid\":5000001,\"path\":null,\"arguments\":[]}\n"
              "{\"type\":23,\"pid\":5000002,\"ppid\":5000001,\"path\":\"/usr/bin/l\xEF\xBF\xBDs\","
              "\"arguments\":[\"ls\",\"-l\"]}\n"
              "{\"type\":43190,\"pid\":5000004,\"ppid\":-1,\"path\":\"/opt/tool\",\"arguments\":[\"/opt/tool\"]}\n");
    EXPECT_EQ(result.standardError, "tidewall-replay: 1 byte in 1 stretch held no record and was skipped\n");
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
        .change(304, "/Users/a/line\nbreak")
        .change(303, "/Users/a/cut");
    const std::vector<uint8_t>& bytes = stream.bytes();
    const std::string file = directory.write("fsevents.bin", std::string(bytes.begin(), bytes.end() - 3));

    const ProgramResult result = run({"--fsevents", file});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "tidewall-replay: 1 record names no file by a readable path\n"
                                    "tidewall-replay: the stream ends inside a record (its last 52 bytes were not read)\n");
    EXPECT_EQ(result.standardOutput, "{\"type\":4,\"pid\":300,\"path\":\"/Users/a/doc.txt\"}\n"
                             "{\"type\":3,\"pid\":301,\"path\":\"/Users/a/doc \\\"final\\\".txt\"}\n"
                             "{\"type\":4,\"pid\":304,\"path\":\"/Users/a/line\\\\x0Abreak\"}\n");
}

// A recording longer than the pieces it is read in: records that straddle two pieces are read
// whole, and every one comes out, in order.
TEST(TidewallReplay, ReadsALongFileEventStreamPieceByPiece)
{
    TempDirectory directory;
    KfsRecordWriter stream;
    const std::string longName(3000, 'n');
    for (int i = 0; i < 2000; ++i) {
        stream.change(1000 + i, "/home/a/" + std::to_string(i) + longName);
    }
    const std::vector<uint8_t>& bytes = stream.bytes();
    ASSERT_GT(bytes.size(), 4u << 20);
    const ProgramResult result = run({"--fsevents", directory.write("long.bin", std::string(bytes.begin(), bytes.end()))});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        expected += "{\"type\":4,\"pid\":" + std::to_string(1000 + i) + ",\"path\":\"/home/a/" + std::to_string(i) +
                    longName + "\"}\n";
    }
    EXPECT_EQ(result.standardOutput, expected);
}

// What is no recording is said to be none, and fails; a file of any size is read within a
// fixed amount of memory (the limit is smaller than the file).
TEST(TidewallReplay, EachBadInputIsAClearErrorAndAFailure)
{
    BadInputs inputs;
    const std::string randomFile = inputs.scratch.write("random", randomBytes(1 << 20, 36));
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::vector<std::string> messages; // each on standard error
    };
    const Case cases[] = {
        {{"--audit", inputs.missing}, 1, {"cannot open " + inputs.missing + " (No such file or directory)"}},
        {{"--fsevents", inputs.missing}, 1, {"cannot open " + inputs.missing}},
        {{"--audit", inputs.folder}, 1, {inputs.folder + " is a folder, not a recorded stream"}},
        {{"--fsevents", inputs.folder}, 1, {inputs.folder + " is a folder, not a recorded stream"}},
        {{"--audit", inputs.fifo}, 1, {inputs.fifo + " is empty"}},
        {{"--fsevents", inputs.fifo}, 1, {inputs.fifo + " is empty"}},
        {{"--audit", inputs.empty}, 1, {inputs.empty + " is empty"}},
        {{"--fsevents", inputs.empty}, 1, {inputs.empty + " is empty"}},
        {{"--audit", inputs.zeros}, 1, {"/dev/zero is a device, not a recorded stream"}},
        {{"--fsevents", inputs.zeros}, 1, {"/dev/zero is a device, not a recorded stream"}},
        {{"--audit", inputs.hugeSparse},
         1,
         {"1.1 GB in 1 stretch held no record and were skipped",
          "no record could be read: " + inputs.hugeSparse + " is not a recorded audit stream"}},
        {{"--fsevents", inputs.hugeSparse},
         1,
         {"the record at byte 0 runs on past 16 MiB, which no kernel record does; reading stopped there",
          "no record could be read: " + inputs.hugeSparse + " is not a recorded file-event stream"}},
        {{"--audit", randomFile}, 1, {"is not a recorded audit stream"}},
        {{"--fsevents", randomFile}, 1, {"is not a recorded file-event stream"}},
        {{}, 2, {"no mode given", "usage: tidewall-replay"}},
        {{"-x", inputs.empty}, 2, {"unknown mode -x", "usage: tidewall-replay"}},
        {{"--audit"}, 2, {"no FILE given"}},
        {{"--fsevents"}, 2, {"no FILE given"}},
        {{"--audit", "a", "b"}, 2, {"one FILE only"}},
    };
    for (const Case& c : cases) {
        std::optional<FifoWriter> writer;
        if (c.arguments.size() > 1 && c.arguments[1] == inputs.fifo) {
            writer.emplace(inputs.fifo, "");
        }
        std::vector<std::string> command{std::string(TIDEWALL_BIN_DIR) + "/tidewall-replay"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const ProgramResult result = BadInputs::runWithinLimit({command});
        const std::string label = testing::PrintToString(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << label << ": " << result.standardError;
        for (const std::string& message : c.messages) {
            EXPECT_THAT(result.standardError, testing::HasSubstr(message)) << label;
        }
        EXPECT_EQ(result.standardOutput, "") << label;
    }
}

} // namespace
