// The scan tool as people and scripts run it.
#include "Daemon/content/ContentVerdict.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct ScanRun {
    int status;
    std::vector<std::string> lines;
    std::string errors;
};

ScanRun scan(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), std::string(TIDEWALL_BIN_DIR) + "/tidewall-scan");
    const ProgramResult result = runProgram({arguments});
    ScanRun run{result.exitStatus, {}, result.standardError};
    std::istringstream stream(result.standardOutput);
    for (std::string line; std::getline(stream, line);) {
        run.lines.push_back(line);
    }
    return run;
}

TEST(TidewallScan, JsonLinesGiveTheVerdictAndReadBackToTheSameDoublesInArgumentOrder)
{
    TempDirectory dir;
    // Enough files to be judged in parallel, of mixed sizes so they finish out of order.
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        const std::size_t size = i % 3 == 0 ? 0x300000 : 100 + 97 * i;
        paths.push_back(dir.write("file " + std::to_string(i) + (i == 7 ? " \"quoted\"" : ""),
                                  i % 5 == 0 ? std::string(size, 'a') : randomBytes(size, i)));
    }
    paths.insert(paths.begin() + 3, dir.path() + "/missing");

    const ScanRun run = scan([&] {
        std::vector<std::string> arguments{"--json"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        return arguments;
    }());
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto object = nlohmann::json::parse(run.lines[i]);
        ASSERT_EQ(object.at("path"), paths[i]);
        const ContentVerdict expected = judgeContent(paths[i], SizeFloor::none);
        EXPECT_EQ(object.at("encrypted").get<bool>(), expected.encrypted) << paths[i];
        if (expected.readError != 0) {
            EXPECT_EQ(object.at("error"), "cannot be opened (No such file or directory)");
            EXPECT_FALSE(object.contains("entropy") || object.contains("reason"));
            continue;
        }
        EXPECT_FALSE(object.contains("error"));
        EXPECT_EQ(object.at("reason"), expected.reason);
        EXPECT_EQ(object.at("format"), expected.format);
        EXPECT_EQ(object.at("length"), expected.length);
        EXPECT_EQ(object.at("bytesRead"), expected.bytesRead);
        EXPECT_EQ(object.at("entropy").get<double>(), *expected.statistics.entropy) << run.lines[i];
        EXPECT_EQ(object.at("chisquare").get<double>(), *expected.statistics.chisquare) << run.lines[i];
        EXPECT_EQ(object.at("montecarlo").get<double>(), *expected.statistics.montecarlo) << run.lines[i];
    }
}

TEST(TidewallScan, TableShowsTheFormatAndWhyAndSaysWhatIsRead)
{
    TempDirectory dir;
    const std::string random = dir.write("random", randomBytes(100000, 1));
    const std::string text = dir.write("text", std::string(100000, 'x'));
    const std::string fakePng = dir.write("line\nbreak.png", "\x89PNG\r\n\x1A\n" + randomBytes(50000, 2));
    const ScanRun run = scan({random, text, fakePng});
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_GE(run.lines.size(), 7u); // heading, two lines per file, then what is read
    EXPECT_EQ(run.lines[1].rfind("encrypted", 0), 0u);
    EXPECT_NE(run.lines[1].find(random), std::string::npos);
    EXPECT_NE(run.lines[2].find("why: its bytes look random"), std::string::npos) << run.lines[2];
    EXPECT_EQ(run.lines[3].rfind("no ", 0), 0u);
    // The name's line break is shown escaped, on the file's own line.
    EXPECT_EQ(run.lines[5].rfind("encrypted", 0), 0u) << run.lines[5];
    EXPECT_NE(run.lines[5].find("PNG"), std::string::npos);
    EXPECT_NE(run.lines[5].find("line\\x0Abreak.png"), std::string::npos) << run.lines[5];
    EXPECT_NE(run.lines[6].find("structure ends after 8 bytes"), std::string::npos) << run.lines[6];
    std::string all;
    for (const auto& line : run.lines) {
        all += line + "\n";
    }
    EXPECT_NE(all.find("first 3 MiB"), std::string::npos);
    EXPECT_EQ(all.find("nan"), std::string::npos);
}

// Every input that is not a file to judge: what it gets on stderr and the status.
TEST(TidewallScan, WhatIsNotAFileToJudgeIsSaidOnStandardErrorWithItsStatus)
{
    TempDirectory dir;
    const std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir.write("empty", "");
    const std::string file = dir.write("file", "some words\n");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;  // a part of standard error; empty: nothing there
        std::string output; // a part of standard output
    };
    const Case cases[] = {
        {{dir.path() + "/missing"}, 1, "missing cannot be opened (No such file or directory)", ""},
        {{dir.path()}, 1, "is a directory, not a regular file: not read", ""},
        {{fifo}, 1, "pipe is a named pipe, not a regular file: not read", ""},
        {{"/dev/zero"}, 1, "/dev/zero is a character device, not a regular file: not read", ""},
        {{"/proc/self/mem"}, 1, "/proc/self/mem cannot be read (Input/output error)", ""},
        {{empty}, 0, "", "why: it is empty"},
        {{"--json", empty}, 0, "", "\"entropy\": null"},
        {{"-x", file}, 2, "tidewall-scan: unknown option -x\nusage: tidewall-scan", ""},
        {{"--verbose\n", file}, 2, "unknown option --verbose\\x0A", ""},
        {{}, 2, "tidewall-scan: no PATH given", ""},
        {{"--json"}, 2, "no PATH given", ""},
        {{"--", "--json"}, 1, "--json cannot be opened", ""}, // a file named --json
        {{dir.path() + "/bad\nname"}, 1, "bad\\x0Aname cannot be opened", ""},
    };
    for (const Case& c : cases) {
        const ScanRun run = scan(c.arguments);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.back();
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.errors;
        if (c.error.empty()) {
            EXPECT_EQ(run.errors, "") << shown;
        } else {
            EXPECT_NE(run.errors.find(c.error), std::string::npos) << shown << ": " << run.errors;
        }
        std::string output;
        for (const auto& line : run.lines) {
            output += line + "\n";
        }
        EXPECT_NE(output.find(c.output), std::string::npos) << shown << ": " << output;
        EXPECT_EQ(output.find("nan"), std::string::npos) << shown << ": " << output;
        if (!c.error.empty()) {
            EXPECT_EQ(output.find(c.error), std::string::npos) << shown << ": errors belong on stderr";
        }
    }
}

} // namespace
