// The scan tool as people and scripts run it.
#include "Daemon/content/ContentVerdict.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct ScanRun {
    int status;
    std::vector<std::string> lines;
};

ScanRun scan(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), std::string(TIDEWALL_BIN_DIR) + "/tidewall-scan");
    const ProgramResult result = runProgram({arguments});
    ScanRun run{result.exitStatus, {}};
    std::istringstream stream(result.standardOutput);
    for (std::string line; std::getline(stream, line);) {
        run.lines.push_back(line);
    }
    return run;
}

TEST(TidewallScan, JsonLinesReadBackToTheSameDoublesInArgumentOrder)
{
    TempDirectory dir;
    // Enough files to be tested in parallel, of mixed sizes so they finish out of order.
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
        const ContentTestResult expected = testFile(paths[i]);
        EXPECT_EQ(object.at("encrypted").get<bool>(), looksEncrypted(expected)) << paths[i];
        if (expected.empty()) {
            EXPECT_EQ(object.at("error"), "No such file or directory");
            EXPECT_FALSE(object.contains("entropy") || object.contains("chisquare") || object.contains("montecarlo"));
            continue;
        }
        EXPECT_FALSE(object.contains("error"));
        EXPECT_EQ(object.at("entropy").get<double>(), *expected.entropy) << run.lines[i];
        EXPECT_EQ(object.at("chisquare").get<double>(), *expected.chisquare) << run.lines[i];
        EXPECT_EQ(object.at("montecarlo").get<double>(), *expected.montecarlo) << run.lines[i];
    }
}

TEST(TidewallScan, TableForPeopleAndExitStatus)
{
    TempDirectory dir;
    const std::string random = dir.write("random", randomBytes(100000, 1));
    const std::string text = dir.write("text", std::string(100000, 'x'));
    const ScanRun run = scan({random, text});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 3u); // heading and one line per file
    EXPECT_NE(run.lines[1].find("encrypted"), std::string::npos);
    EXPECT_NE(run.lines[1].find(random), std::string::npos);
    EXPECT_EQ(run.lines[2].rfind("no ", 0), 0u);

    EXPECT_EQ(scan({}).status, 2);
    EXPECT_EQ(scan({"--json"}).status, 2);
    EXPECT_EQ(scan({"--verbose", random}).status, 2);
    EXPECT_EQ(scan({"--", "--json"}).status, 1); // a file named --json, which does not exist
}

} // namespace
