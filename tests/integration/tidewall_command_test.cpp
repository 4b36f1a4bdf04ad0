// tidewall, the command for people, on a staged daemon directory: its usage errors, the
// approvals listed and revoked (by path and by identifier), who may revoke, and what it says
// when there is nothing to show. Its status, history and the daemon following a revoke are
// shown on the running daemon (tidewall_status_test, daemon_end_to_end_test).
#include "Shared/InstalledLayout.h"
#include "Shared/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

const std::string tidewall = std::string(TIDEWALL_BIN_DIR) + "/tidewall";

class TidewallCommand : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(stage.path() + std::string(layout::daemonDirectory));
        std::filesystem::permissions(stage.path(), std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                                       ~std::filesystem::perms::group_write);
    }

    ProgramResult run(std::vector<std::string> arguments, std::optional<uid_t> asUser = std::nullopt) const
    {
        arguments.insert(arguments.begin(), tidewall);
        ProgramRun program{arguments, {"TIDEWALL_ROOT=" + stage.path()}, asUser, {}};
        return runProgram(program);
    }

    std::string approvalsFile() const
    {
        return stage.path() + std::string(layout::daemonDirectory) + "/" + std::string(layout::approvedBinariesName);
    }

    TempDirectory stage;
};

TEST_F(TidewallCommand, HelpAndVersionOnStandardOutputAndUsageErrorsWithStatusTwo)
{
    const ProgramResult help = run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.standardOutput, HasSubstr("approvals revoke ID|PATH"));
    EXPECT_EQ(help.standardError, "");
    const ProgramResult version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.standardOutput, "tidewall 1.2.0\n");

    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } errors[] = {
        {{}, "tidewall: no command given"},
        {{"frobnicate"}, "tidewall: unknown command 'frobnicate'"},
        {{"approvals"}, "tidewall: approvals needs list or revoke"},
        {{"approvals", "forget"}, "tidewall: unknown approvals command 'forget'"},
        {{"approvals", "revoke"}, "tidewall: approvals revoke needs one path or identifier"},
        {{"approvals", "revoke", "a", "b"}, "tidewall: approvals revoke needs one path or identifier"},
        {{"approvals", "list", "--yaml"}, "tidewall: approvals list takes only --json"},
        {{"status", "--all"}, "tidewall: status takes only --json"},
        {{"history", "extra"}, "tidewall: history takes only --json"},
        {{"pause"}, "tidewall: pause needs a number of minutes"},
        {{"pause", "0"}, "tidewall: pause needs a number of minutes from 1 to 1440, not '0'"},
        {{"pause", "1441"}, "tidewall: pause needs a number of minutes from 1 to 1440, not '1441'"},
        {{"pause", "5m"}, "tidewall: pause needs a number of minutes from 1 to 1440, not '5m'"},
        {{"resume", "now"}, "tidewall: resume takes no argument"},
    };
    for (const auto& error : errors) {
        const ProgramResult result = run(error.arguments);
        EXPECT_EQ(result.exitStatus, 2) << error.said;
        EXPECT_THAT(result.standardError, testing::StartsWith(error.said + "\nusage: tidewall COMMAND"));
        EXPECT_EQ(result.standardOutput, "");
    }
}

TEST_F(TidewallCommand, ApprovalsAreListedAndRevokedByPathOrIdentifierByRootAlone)
{
    if (!DaemonHarness::available()) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EQ(run({"approvals", "list"}).standardOutput, "no program is approved\n");
    ASSERT_TRUE(writeStringDictionaryFile(approvalsFile(), {{"/opt/backup", "HASH1"},
                                                            {"/opt/tools/sync", "HASH2"},
                                                            {"/opt/tools/sync-copy", "HASH2"},
                                                            {"/usr/bin/gpg", "gpg"}}));

    const ProgramResult listed = run({"approvals", "list", "--json"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_EQ(nlohmann::json::parse(listed.standardOutput),
              nlohmann::json::parse(R"([{"path":"/opt/backup","identifier":"HASH1"},
                                        {"path":"/opt/tools/sync","identifier":"HASH2"},
                                        {"path":"/opt/tools/sync-copy","identifier":"HASH2"},
                                        {"path":"/usr/bin/gpg","identifier":"gpg"}])"));
    // Read-only: any user may list.
    EXPECT_EQ(run({"approvals", "list"}, DaemonHarness::unprivilegedUser()).exitStatus, 0);

    const ProgramResult notRoot = run({"approvals", "revoke", "/opt/backup"}, DaemonHarness::unprivilegedUser());
    EXPECT_EQ(notRoot.exitStatus, 1);
    EXPECT_THAT(notRoot.standardError, HasSubstr("approvals are root's to change; run it as root"));

    const ProgramResult unknown = run({"approvals", "revoke", "/opt/never"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_THAT(unknown.standardError, HasSubstr("no approval has the path or identifier /opt/never"));

    EXPECT_EQ(run({"approvals", "revoke", "/opt/backup"}).standardOutput,
              "revoked 1 approval; the daemon tests what that program writes again\n");
    EXPECT_EQ(run({"approvals", "revoke", "HASH2"}).standardOutput,
              "revoked 2 approvals; the daemon tests what those programs write again\n");
    EXPECT_EQ(readStringDictionaryFile(approvalsFile()), (StringDictionary{{"/usr/bin/gpg", "gpg"}}));
}

TEST_F(TidewallCommand, OnlyRootPausesAndResumes)
{
    if (!DaemonHarness::available()) {
        GTEST_SKIP() << "needs root";
    }
    const std::string file = stage.path() + "/run/com.brightmoor.tidewall/pausedUntil";
    for (const std::vector<std::string>& command : {std::vector<std::string>{"pause", "10"}, {"resume"}}) {
        const ProgramResult refused = run(command, DaemonHarness::unprivilegedUser());
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_THAT(refused.standardError, HasSubstr("only root may " + command[0] + " protection"));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    const auto before = std::chrono::system_clock::now();
    const ProgramResult paused = run({"pause", "10"});
    ASSERT_EQ(paused.exitStatus, 0) << paused.standardError;
    EXPECT_THAT(paused.standardOutput, HasSubstr("for 10 minutes; it comes back by itself"));
    std::ifstream in(file);
    std::int64_t until = 0;
    in >> until;
    const auto seconds = [](auto time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    };
    EXPECT_GE(until, seconds(before) + 600);
    EXPECT_LE(until, seconds(std::chrono::system_clock::now()) + 600);

    EXPECT_EQ(run({"resume"}).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TidewallCommand, NothingToShowIsSaidClearly)
{
    std::filesystem::create_directories(std::filesystem::path(approvalsFile()).parent_path());
    {
        std::ofstream(approvalsFile()) << "not a property list";
    }
    const ProgramResult damaged = run({"approvals", "list"});
    EXPECT_EQ(damaged.exitStatus, 1);
    EXPECT_THAT(damaged.standardError, HasSubstr("cannot read the approvals in " + approvalsFile()));

    EXPECT_EQ(run({"history"}).standardOutput, "no alert yet\n");
    const ProgramResult status = run({"status"});
    EXPECT_EQ(status.exitStatus, 1);
    EXPECT_THAT(status.standardError, HasSubstr("the daemon is not running"));
}

TEST_F(TidewallCommand, BashCompletesCommandsOptionsAndApprovedPaths)
{
    ASSERT_TRUE(writeStringDictionaryFile(approvalsFile(), {{"/opt/backup", "HASH1"}, {"/opt/sync", "HASH2"}}));
    const struct {
        std::string words; // the line so far, the last word being completed
        std::string replies;
    } cases[] = {
        {"tidewall ''", "status approvals history kept pause resume release-suspended scan inspect --help --version"},
        {"tidewall a", "approvals"},
        {"tidewall approvals ''", "list revoke"},
        {"tidewall approvals list ''", "--json"},
        {"tidewall approvals revoke /opt/b", "/opt/backup"},
        {"tidewall history ''", "--json"},
        {"tidewall kept ''", "list restore"},
        {"tidewall scan --", "--json"},
    };
    for (const auto& c : cases) {
        const std::string script = "source " + std::string(TIDEWALL_SOURCE_DIR) +
                                   "/Tools/tidewall.bash-completion; PATH=" + TIDEWALL_BIN_DIR +
                                   ":$PATH; COMP_WORDS=(" + c.words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tidewall; echo \"${COMPREPLY[*]}\"";
        const ProgramResult result = runProgram({{"/bin/bash", "-c", script}, {"TIDEWALL_ROOT=" + stage.path()}, {}, {}});
        EXPECT_EQ(result.standardOutput, c.replies + "\n") << c.words << result.standardError;
    }
}

} // namespace
