#include "Platform/OpenURL.h"
#include "Platform/UserSession.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/StandInBrowsers.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using platform::UserIdentity;
using platform::lookUpUser;
using platform::openURL;

namespace {

using Behaviour = StandInBrowsers::Behaviour;

class OpenURLTest : public testing::Test {
protected:
    // Runs once, before the first SetUp, because the mounts made there must already land in the
    // private namespace.
    static void SetUpTestSuite()
    {
        // Everything mounted below stays inside this test program.
        ASSERT_TRUE(enterPrivateMountNamespace());
    }

    void SetUp() override
    {
        nobody = lookUpUser("nobody");
        ASSERT_TRUE(nobody);
        ASSERT_TRUE(browsers.install());
        // logind's view: nobody's graphical session is on display :7.
        ASSERT_TRUE(mountTmpfs("/run/systemd"));
        // Created after the tmpfs is mounted, which hides the host's own session files. In the
        // other order the mount would cover these folders.
        std::filesystem::create_directories("/run/systemd/users");
        std::filesystem::create_directories("/run/systemd/sessions");
        // The lookup has two steps: the user's file names session c7, and that session's file
        // gives the display, :7.
        std::ofstream("/run/systemd/users/" + std::to_string(nobody->uid)) << "NAME=nobody\nDISPLAY=c7\n";
        std::ofstream("/run/systemd/sessions/c7") << "UID=" << nobody->uid << "\nDISPLAY=:7\n";

        setenv("TIDEWALL_TEST_MARKER", "daemon-only", 1);
        // Lies below the stage folder, which the tests pass to openURL as its root.
        runtimeDirectory = stage.path() + "/run/user/" + std::to_string(nobody->uid);
        std::filesystem::create_directories(runtimeDirectory);
        waylandSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = runtimeDirectory + "/wayland-0";
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        // Binding creates the socket file in the runtime directory. Nothing listens on it; its
        // presence under the name wayland-0 is what the test needs.
        ASSERT_EQ(bind(waylandSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        const int probe = open("/dev/null", O_RDONLY); // no O_CLOEXEC: inherited unless closed
        ASSERT_EQ(dup2(probe, StandInBrowsers::leakProbeFd), StandInBrowsers::leakProbeFd);
        close(probe);
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so some of this may
        // never have been set up.
        close(StandInBrowsers::leakProbeFd);
        close(waylandSocket);
        // A lazy unmount succeeds even while some process still uses the folder.
        umount2("/run/systemd", MNT_DETACH);
        unsetenv("TIDEWALL_TEST_MARKER");
    }

    std::optional<UserIdentity> nobody;
    StandInBrowsers browsers;
    TempDirectory stage;
    std::string runtimeDirectory;
    int waylandSocket = -1;
};

TEST_F(OpenURLTest, OpensAsTheUserInTheirOwnSession)
{
    const std::string url = "https://brightmoor.example/products/tidewall.html?from=1.2.0&x=y";
    ASSERT_TRUE(openURL(url, nobody->uid, stage.path()));

    auto report = browsers.report();
    const std::string uid = std::to_string(nobody->uid);
    EXPECT_EQ(report["uid"], uid);
    EXPECT_EQ(report["ruid"], uid);
    EXPECT_EQ(report["gid"], std::to_string(nobody->gid));
    // Just the primary group: supplementary groups kept from the calling process would show up
    // here.
    EXPECT_EQ(report["groups"], std::to_string(nobody->gid));
    EXPECT_EQ(report["url"], url);
    EXPECT_EQ(report["display"], ":7");
    // The value is the name of the socket file that SetUp bound in the runtime directory.
    EXPECT_EQ(report["wayland"], "wayland-0");
    EXPECT_EQ(report["runtime"], runtimeDirectory);
    EXPECT_EQ(report["bus"], "unix:path=" + runtimeDirectory + "/bus");
    EXPECT_EQ(report["home"], nobody->home);
    EXPECT_EQ(report["user"], "nobody");
    EXPECT_EQ(report["marker"], "unset"); // the daemon's own environment stays behind
    EXPECT_EQ(report["leak"], "no");
}

struct OutcomeCase {
    const char* name;
    Behaviour behaviour;
    // Passes uid 0 instead of nobody's.
    bool asRoot;
    bool expectedResult;
    // Kept apart from the result because a false result has two causes: the failing browser was
    // started, while for root none is started at all.
    bool browserRuns;
};

// Adds a parameter to the existing fixture, so each case gets the same staged session as the plain
// test.
class OpenURLOutcome : public OpenURLTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(OpenURLOutcome, FollowsTheOpener)
{
    const OutcomeCase& c = GetParam();
    browsers.behave(c.behaviour);
    EXPECT_EQ(openURL("https://brightmoor.example/", c.asRoot ? 0 : nobody->uid, stage.path()), c.expectedResult);
    EXPECT_EQ(browsers.opened(), c.browserRuns);
    if (c.browserRuns && c.behaviour == Behaviour::linger) {
        // openURL came back while the browser still runs; it and its opener are ours to end.
        auto report = browsers.report();
        const pid_t browser = std::stoi(report["pid"]);
        // Signal 0 delivers nothing and only asks whether the process exists.
        EXPECT_EQ(kill(browser, 0), 0);
        kill(std::stoi(report["opener"]), SIGKILL);
        kill(browser, SIGKILL);
    }
}

// The case names become part of the test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OpenURLOutcome,
                         testing::Values(OutcomeCase{"browserFails", Behaviour::fail, false, false, true},
                                         OutcomeCase{"browserKeepsRunning", Behaviour::linger, false, true, true},
                                         OutcomeCase{"neverAsRoot", Behaviour::succeed, true, false, false}),
                         [](const testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

} // namespace
