// tidewall-replay --audit on a recorded stream, run as the real program.
#include "Daemon/KfsEvent.h"
#include "tests/support/BsmWriter.h"
#include "tests/support/KfsRecordWriter.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run(const std::string& arguments)
{
    const std::string command = std::string(TIDEWALL_BIN_DIR) + "/tidewall-replay " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ToolRun result{-1, {}};
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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
    const ToolRun result = run("--audit " + file);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output,
              "{\"type\":2,\"pid\":5000002,\"ppid\":5000001,\"path\":null,\"arguments\":[]}\n"
              "{\"type\":23,\"pid\":5000002,\"ppid\":5000001,\"path\":\"/usr/bin/l\xEF\xBF\xBDs\","
              "\"arguments\":[\"ls\",\"-l\"]}\n"
              "{\"type\":43190,\"pid\":5000004,\"ppid\":-1,\"path\":\"/opt/tool\",\"arguments\":[\"/opt/tool\"]}\n"
              "tidewall-replay: 1 unreadable records skipped\n");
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
    const std::string file = directory.write("fsevents.bin", std::string(bytes.begin(), bytes.end() - 3));

    const ToolRun result = run("--fsevents " + file);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "{\"type\":4,\"pid\":300,\"path\":\"/Users/a/doc.txt\"}\n"
                             "{\"type\":3,\"pid\":301,\"path\":\"/Users/a/doc \\\"final\\\".txt\"}\n");
}

TEST(TidewallReplay, RefusesMissingFileAndBadUsage)
{
    const ToolRun missing = run("--audit /nonexistent/audit.bsm");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("cannot open /nonexistent/audit.bsm"), std::string::npos) << missing.output;
    EXPECT_EQ(run("--fsevents /nonexistent/fsevents.bin").status, 1);
    for (const char* arguments : {"", "--audit", "--fsevents", "--bogus file", "--audit a b"}) {
        EXPECT_EQ(run(arguments).status, 2) << arguments;
    }
}

} // namespace
